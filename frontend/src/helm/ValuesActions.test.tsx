import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ValuesActions } from './ValuesActions';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('values actions', () => {
  it('copies the text, says so for two seconds, and downloads it under the given name', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const made: Blob[] = [];
    URL.createObjectURL = vi.fn((blob: Blob) => {
      made.push(blob);
      return 'blob:values';
    });
    URL.revokeObjectURL = vi.fn();
    const clicked: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this.download);
    });
    render(<ValuesActions text={'replicas: 2\n'} fileName="chart-1.0.0-values.yaml" />);

    fireEvent.click(screen.getByText('Copy'));
    expect(writeText).toHaveBeenCalledWith('replicas: 2\n');
    expect(screen.getByText('Copied')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(2000));
    expect(screen.getByText('Copy')).toBeTruthy();

    fireEvent.click(screen.getByText('Download'));
    expect(clicked).toEqual(['chart-1.0.0-values.yaml']);
    expect(await made[0]!.text()).toBe('replicas: 2\n');
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:values');
  });
});
