import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { ScaleDialog } from './dialogs';
import { replicaCount, scaleEach, scaleReport } from './replicas';

describe('replica counts', () => {
  it.each<[string, number | string]>([
    ['3', 3],
    [' 12 ', 12],
    ['0', 0],
    ['2147483647', 2147483647],
    ['2147483648', 'Replicas must be a whole number from 0 to 2,147,483,647.'],
    ['99999999999', 'Replicas must be a whole number from 0 to 2,147,483,647.'],
    ['1e3', 'Replicas must be a whole number from 0 to 2,147,483,647.'],
    ['0x10', 'Replicas must be a whole number from 0 to 2,147,483,647.'],
    ['1.5', 'Replicas must be a whole number from 0 to 2,147,483,647.'],
    ['-1', 'Replicas must be a whole number from 0 to 2,147,483,647.'],
    ['', 'Enter a number of replicas.'],
    ['   ', 'Enter a number of replicas.'],
  ])('"%s"', (typed, expected) => {
    expect(replicaCount(typed)).toEqual(typeof expected === 'number' ? { value: expected } : { refusal: expected });
  });
});

describe('scale dialog', () => {
  const open = () => {
    const onScale = vi.fn(async () => {});
    render(<ScaleDialog type="deployment" names={['web']} initial={2} onCancel={() => {}} onScale={onScale} />);
    const box = screen.getByLabelText('Replicas');
    const button = (name: string) => screen.getByRole('button', { name });
    return { onScale, box, button };
  };

  it('refuses what is not a count, and an empty box does not scale', () => {
    const { onScale, box, button } = open();
    for (const typed of ['1e3', '', '99999999999']) {
      fireEvent.change(box, { target: { value: typed } });
      expect(screen.getByRole('alert').textContent).toMatch(typed ? /whole number from 0 to 2,147,483,647/ : /Enter a number of replicas/);
      expect((button('Scale') as HTMLButtonElement).disabled).toBe(true);
      fireEvent.submit(box.closest('form')!);
    }
    expect(onScale).not.toHaveBeenCalled();
  });

  it('scales to 0 only after the question that names the workload', async () => {
    const { onScale, box, button } = open();
    fireEvent.change(box, { target: { value: '0' } });
    fireEvent.click(button('Scale'));
    expect(screen.getByText('Scale web to 0 replicas? Every pod of it stops.')).toBeTruthy();
    expect(onScale).not.toHaveBeenCalled();
    fireEvent.click(button('Scale to 0'));
    await vi.waitFor(() => expect(onScale).toHaveBeenCalledWith(0));
  });

  it('scales a typed count at once', async () => {
    const { onScale, box, button } = open();
    fireEvent.change(box, { target: { value: '5' } });
    fireEvent.click(button('Scale'));
    await vi.waitFor(() => expect(onScale).toHaveBeenCalledWith(5));
  });
});

describe('scaling several workloads', () => {
  it('scales every one whatever the others do, and says which were scaled and which not', async () => {
    const scaled: string[] = [];
    const outcome = await scaleEach(['web', 'db', 'api'], (n) => n, async (name) => {
      if (name === 'db') throw new Error('deployments.apps "db" is forbidden');
      scaled.push(name);
    });
    expect(scaled).toEqual(['web', 'api']);
    expect(outcome).toEqual({ scaled: ['web', 'api'], failed: [{ name: 'db', reason: 'deployments.apps "db" is forbidden' }] });
    expect(scaleReport(outcome)).toBe('Scaled web, api. Not scaled: db (deployments.apps "db" is forbidden)');
    expect(scaleReport({ scaled: [], failed: [{ name: 'web', reason: 'forbidden' }] })).toBe('Not scaled: web (forbidden)');
  });
});
