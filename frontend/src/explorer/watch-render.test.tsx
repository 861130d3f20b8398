// A watch event applied in an animation frame reaches the DOM inside that
// frame, before it paints, rather than in a scheduler task after it.
import { render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WatchEvent, WatchStreamOptions } from '@/service';
import type { K8sObject, KindDefinition } from './types';
import { useResourceList } from './useResourceList';

const streams: WatchStreamOptions<K8sObject>[] = [];

vi.mock('@/service', () => ({
  encodeSegment: encodeURIComponent,
  WatchStream: class {
    isOpen = true;
    constructor(options: WatchStreamOptions<K8sObject>) {
      streams.push(options);
    }
    listLoaded() {}
    stop() {}
  },
}));

vi.mock('./loader', () => ({
  loadKind: async () => ({ items: [pod(0)] }),
}));

function pod(restarts: number, name = 'web'): K8sObject {
  return { metadata: { name, namespace: 'ns-a', resourceVersion: String(restarts) }, status: { restarts } };
}

const def = { plural: 'pods', kind: 'Pod', kindText: 'pods', version: 'v1', namespaced: true, watch: true, columns: [] } as unknown as KindDefinition;
const namespaces = ['ns-a'];

function Probe() {
  const list = useResourceList(def, 'dev', namespaces);
  return (
    <ul>
      {list.rows.map((row) => (
        <li key={row.metadata!.name}>{`${row.metadata!.name}:${String(row.status?.restarts)}`}</li>
      ))}
    </ul>
  );
}

describe('watch events on screen', () => {
  const frames: FrameRequestCallback[] = [];
  beforeEach(() => {
    streams.length = 0;
    frames.length = 0;
    vi.stubGlobal('requestAnimationFrame', (run: FrameRequestCallback) => frames.push(run));
  });
  afterEach(() => vi.unstubAllGlobals());

  it('renders an event queued for the next frame within that frame', async () => {
    render(<Probe />);
    await screen.findByText('web:0');
    const send = (event: WatchEvent<K8sObject>) => streams.at(-1)!.onEvent(event, 'dev');

    // The first event after a quiet frame goes in the next task.
    send({ type: 'MODIFIED', object: pod(1) });
    await screen.findByText('web:1');
    // One more in the same frame waits for the frame, and shows when it runs.
    send({ type: 'MODIFIED', object: pod(2) });
    await waitFor(() => expect(frames.length).toBeGreaterThanOrEqual(2));
    for (const run of frames.splice(0)) run(performance.now());
    expect(screen.getByText('web:2')).toBeTruthy();
  });

  // Rows changed in place are swapped into a copy of the last list; the
  // order must stay the map's after adds and deletes move rows around.
  it('keeps the rows in order through changes in place, adds and deletes', async () => {
    render(<Probe />);
    await screen.findByText('web:0');
    const shown = () => screen.getAllByRole('listitem').map((li) => li.textContent);
    const steps: [WatchEvent<K8sObject>, string[]][] = [
      [{ type: 'MODIFIED', object: pod(1) }, ['web:1']],
      [{ type: 'ADDED', object: pod(0, 'api') }, ['web:1', 'api:0']],
      [{ type: 'MODIFIED', object: pod(2) }, ['web:2', 'api:0']],
      [{ type: 'DELETED', object: pod(2) }, ['api:0']],
      [{ type: 'ADDED', object: pod(3) }, ['api:0', 'web:3']],
      [{ type: 'MODIFIED', object: pod(4) }, ['api:0', 'web:4']],
      [{ type: 'MODIFIED', object: pod(1, 'api') }, ['api:1', 'web:4']],
      [{ type: 'MODIFIED', object: pod(4) }, ['api:1', 'web:4']],
    ];
    for (const [event, rows] of steps) {
      streams.at(-1)!.onEvent(event, 'dev');
      await waitFor(() => expect(shown()).toEqual(rows));
      for (const run of frames.splice(0)) run(performance.now());
    }
  });
});
