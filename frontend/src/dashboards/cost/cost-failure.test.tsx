import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import * as service from '@/service';
import { CostOverviewPanel } from './CostOverviewPanel';

vi.mock('@/service', async (original) => ({ ...(await original<typeof import('@/service')>()), openCostAllocation: vi.fn() }));

describe('the cost overview', () => {
  it('shows no total or efficiency when the allocation cannot be read, and says why', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.mocked(service.openCostAllocation).mockRejectedValue(new Error('Request failed (503): service unavailable'));
    const connection = {} as Parameters<typeof CostOverviewPanel>[0]['connection'];
    const { container } = render(<CostOverviewPanel cluster="dev" connection={connection} window="24h" reload={0} />);
    await screen.findByText('Could not read the cost over this window');
    expect(screen.getByText(/503.*service unavailable/)).toBeTruthy();
    expect(screen.queryByTestId('total-cost')).toBeNull();
    expect(container.textContent).not.toMatch(/\$0\.00|0\.0%/);
  });
});
