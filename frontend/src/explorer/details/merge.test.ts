import { describe, expect, it, vi } from 'vitest';
import type { K8sObject } from '../types';
import { overwriting, saveEdit, threeWay, type SaveRoad } from './merge';
import { unsavable } from './rules';

const base: K8sObject = {
  apiVersion: 'apps/v1',
  kind: 'Deployment',
  metadata: { name: 'web', namespace: 'shop', resourceVersion: '10', generation: 1, labels: { app: 'web' } },
  spec: { replicas: 1, template: { spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } } },
  status: { replicas: 1, observedGeneration: 1 },
};

type Edit = (o: K8sObject) => void;
const edit = (change: Edit): K8sObject => {
  const o = structuredClone(base);
  change(o);
  return o;
};

describe('threeWay', () => {
  it.each<{ what: string; mine: Edit; theirs: Edit; merged?: Edit; clash?: string[] }>([
    {
      what: 'a status write and a new resourceVersion leave the edit as it is',
      mine: (o) => (o.spec.replicas = 3),
      theirs: (o) => ((o.status = { replicas: 3, observedGeneration: 2 }), (o.metadata!.resourceVersion = '12')),
      merged: (o) => ((o.spec.replicas = 3), (o.status = { replicas: 3, observedGeneration: 2 }), (o.metadata!.resourceVersion = '12')),
    },
    {
      what: 'a label set by a controller beside a label the user set',
      mine: (o) => (o.metadata!.labels!.tier = 'front'),
      theirs: (o) => ((o.metadata!.labels!.owner = 'ctl'), (o.metadata!.resourceVersion = '11')),
      merged: (o) => ((o.metadata!.labels = { app: 'web', tier: 'front', owner: 'ctl' }), (o.metadata!.resourceVersion = '11')),
    },
    {
      what: 'a member the user removed stays removed',
      mine: (o) => delete o.metadata!.labels,
      theirs: (o) => (o.metadata!.annotations = { note: 'x' }),
      merged: (o) => (delete o.metadata!.labels, (o.metadata!.annotations = { note: 'x' })),
    },
    {
      what: 'the same change on both sides is no conflict',
      mine: (o) => (o.spec.replicas = 2),
      theirs: (o) => (o.spec.replicas = 2),
      merged: (o) => (o.spec.replicas = 2),
    },
    { what: 'both changed one field', mine: (o) => (o.spec.replicas = 5), theirs: (o) => (o.spec.replicas = 2), clash: ['spec.replicas'] },
    {
      what: 'containers go by name: an image set on one side, a sidecar added on the other',
      mine: (o) => (o.spec.template.spec.containers[0].image = 'nginx:1.26'),
      theirs: (o) => o.spec.template.spec.containers.push({ name: 'side', image: 'busybox' }),
      merged: (o) => (o.spec.template.spec.containers = [{ name: 'main', image: 'nginx:1.26' }, { name: 'side', image: 'busybox' }]),
    },
    {
      what: 'both set one container\'s image',
      mine: (o) => (o.spec.template.spec.containers[0].image = 'nginx:1.26'),
      theirs: (o) => (o.spec.template.spec.containers[0].image = 'nginx:1.27'),
      clash: ['spec.template.spec.containers[name=main].image'],
    },
    {
      what: 'a list of plain values is one value',
      mine: (o) => (o.spec.template.spec.containers[0].args = ['--a']),
      theirs: (o) => (o.spec.template.spec.containers[0].args = ['--b']),
      clash: ['spec.template.spec.containers[name=main].args'],
    },
    { what: 'the user edits inside what the server removed', mine: (o) => (o.metadata!.labels!.app = 'api'), theirs: (o) => delete o.metadata!.labels, clash: ['metadata.labels'] },
  ])('$what', ({ mine, theirs, merged, clash }) => {
    const out = threeWay(base, edit(mine), edit(theirs));
    if (clash) expect(out).toEqual({ ok: false, fields: clash });
    else expect(out).toEqual({ ok: true, object: edit(merged!) });
  });
});

// Lists of named items as the server merges them, and maps missing at load.
describe('keyed lists and missing maps', () => {
  const bare: K8sObject = {
    apiVersion: 'apps/v1',
    kind: 'Deployment',
    metadata: { name: 'web', namespace: 'shop', resourceVersion: '10' },
    spec: {
      template: {
        spec: {
          containers: [
            { name: 'main', image: 'nginx:1.25', env: [{ name: 'A', value: '1' }], ports: [{ containerPort: 80 }], volumeMounts: [{ name: 'data', mountPath: '/data' }] },
            { name: 'side', image: 'busybox' },
          ],
          volumes: [{ name: 'data', emptyDir: {} }],
        },
      },
    },
  };
  const from = (change: Edit): K8sObject => {
    const o = structuredClone(bare);
    change(o);
    o.metadata!.resourceVersion = '11';
    return o;
  };
  const main = (o: K8sObject) => o.spec.template.spec.containers[0];

  it.each<{ what: string; mine: Edit; theirs: Edit; check(sent: K8sObject): void }>([
    {
      what: 'the user\'s change inside a container keeps the image another writer set',
      mine: (o) => (main(o).resources = { limits: { cpu: '1' } }),
      theirs: (o) => (main(o).image = 'nginx:1.27'),
      check: (sent) => expect(main(sent)).toMatchObject({ image: 'nginx:1.27', resources: { limits: { cpu: '1' } } }),
    },
    {
      what: 'env, ports, mounts and volumes each side added are all kept',
      mine: (o) => (main(o).env.push({ name: 'B', value: 'mine' }), main(o).ports.push({ containerPort: 443 }), o.spec.template.spec.volumes.push({ name: 'mine', emptyDir: {} })),
      theirs: (o) => (main(o).env.push({ name: 'C', value: 'theirs' }), main(o).ports.push({ containerPort: 8080 }), main(o).volumeMounts.push({ name: 'x', mountPath: '/x' })),
      check: (sent) => {
        expect(main(sent).env.map((e: { name: string }) => e.name)).toEqual(['A', 'B', 'C']);
        expect(main(sent).ports).toEqual([{ containerPort: 80 }, { containerPort: 443 }, { containerPort: 8080 }]);
        expect(main(sent).volumeMounts).toHaveLength(2);
        expect(sent.spec.template.spec.volumes.map((v: { name: string }) => v.name)).toEqual(['data', 'mine']);
      },
    },
    {
      what: 'a container the user removed goes; one the other writer changed stays changed',
      mine: (o) => o.spec.template.spec.containers.splice(1, 1),
      theirs: (o) => (main(o).image = 'nginx:1.27'),
      check: (sent) => expect(sent.spec.template.spec.containers).toEqual([{ ...main(bare), image: 'nginx:1.27' }]),
    },
    {
      what: 'labels and annotations missing at load: each side\'s entries are kept',
      mine: (o) => ((o.metadata!.labels = { tier: 'front' }), (o.metadata!.annotations = { mine: 'x' })),
      theirs: (o) => ((o.metadata!.labels = { owner: 'ctl' }), (o.metadata!.annotations = { theirs: 'y' })),
      check: (sent) => expect(sent.metadata).toMatchObject({ labels: { owner: 'ctl', tier: 'front' }, annotations: { theirs: 'y', mine: 'x' } }),
    },
  ])('$what', ({ mine, theirs, check }) => {
    const edited = structuredClone(bare);
    mine(edited);
    const server = from(theirs);
    check(overwriting(bare, edited, server));
    // The save's merge agrees: nothing here is a clash.
    const merged = threeWay(bare, edited, server);
    expect(merged.ok).toBe(true);
    if (merged.ok) check(merged.object);
  });

  it('the overwrite puts back a container the other writer removed whole, from the edit', () => {
    const edited = structuredClone(bare);
    main(edited).image = 'nginx:1.26';
    const server = from((o) => o.spec.template.spec.containers.splice(0, 1));
    expect(threeWay(bare, edited, server)).toEqual({ ok: false, fields: ['spec.template.spec.containers[name=main]'] });
    expect(overwriting(bare, edited, server).spec.template.spec.containers).toEqual([main(edited), { name: 'side', image: 'busybox' }]);
  });
});

// The order of named items: init containers run in it, an env var may refer
// only to those before it, and the first container is the default one.
describe('the order of keyed lists', () => {
  const pod: K8sObject = {
    apiVersion: 'apps/v1',
    kind: 'Deployment',
    metadata: { name: 'web', namespace: 'shop', resourceVersion: '10' },
    spec: {
      template: {
        spec: {
          initContainers: [{ name: 'migrate', image: 'tool' }],
          containers: [
            { name: 'main', image: 'nginx:1.25', env: [{ name: 'PORT', value: '80' }, { name: 'URL', value: 'http://$(HOST):$(PORT)' }] },
            { name: 'side', image: 'busybox' },
          ],
        },
      },
    },
  };
  const change = (edit: Edit) => {
    const o = structuredClone(pod);
    edit(o);
    return o;
  };
  const podSpec = (o: K8sObject) => o.spec.template.spec;
  const names = (list: { name: string }[]) => list.map((i) => i.name);
  const env = (o: K8sObject) => names(podSpec(o).containers[0].env);
  const annotate: Edit = (o) => (o.metadata!.annotations = { note: 'theirs' });

  it.each<{ what: string; mine: Edit; theirs: Edit; check(o: K8sObject): void }>([
    {
      what: 'an init container inserted before another stays before it',
      mine: (o) => podSpec(o).initContainers.unshift({ name: 'wait-db', image: 'busybox' }),
      theirs: annotate,
      check: (o) => expect(names(podSpec(o).initContainers)).toEqual(['wait-db', 'migrate']),
    },
    {
      what: 'an env var inserted before the one that refers to it, while the other writer adds one',
      mine: (o) => podSpec(o).containers[0].env.splice(1, 0, { name: 'HOST', value: 'db' }),
      theirs: (o) => podSpec(o).containers[0].env.push({ name: 'EXTRA', value: 'x' }),
      check: (o) => expect(env(o)).toEqual(['PORT', 'HOST', 'URL', 'EXTRA']),
    },
    {
      what: 'the user\'s reorder of env vars',
      mine: (o) => podSpec(o).containers[0].env.reverse(),
      theirs: (o) => (podSpec(o).containers[0].image = 'nginx:1.27'),
      check: (o) => (expect(env(o)).toEqual(['URL', 'PORT']), expect(podSpec(o).containers[0].image).toBe('nginx:1.27')),
    },
    {
      what: 'the user\'s reorder of containers (the first is the default one)',
      mine: (o) => podSpec(o).containers.reverse(),
      theirs: (o) => (podSpec(o).containers[0].image = 'nginx:1.27'),
      check: (o) => (expect(names(podSpec(o).containers)).toEqual(['side', 'main']), expect(podSpec(o).containers[1].image).toBe('nginx:1.27')),
    },
    {
      what: 'a container renamed while its image changes keeps its place',
      mine: (o) => Object.assign(podSpec(o).containers[0], { name: 'app', image: 'nginx:1.26' }),
      theirs: annotate,
      check: (o) => expect(names(podSpec(o).containers)).toEqual(['app', 'side']),
    },
    {
      what: 'an item the other writer inserted stays beside its neighbours',
      mine: (o) => (podSpec(o).containers[0].env[0].value = '8080'),
      theirs: (o) => podSpec(o).containers[0].env.splice(1, 0, { name: 'HOST', value: 'db' }),
      check: (o) => expect(env(o)).toEqual(['PORT', 'HOST', 'URL']),
    },
    {
      what: 'the other writer\'s reorder, where the user kept the order',
      mine: (o) => (podSpec(o).containers[0].image = 'nginx:1.26'),
      theirs: (o) => podSpec(o).containers.reverse(),
      check: (o) => (expect(names(podSpec(o).containers)).toEqual(['side', 'main']), expect(podSpec(o).containers[1].image).toBe('nginx:1.26')),
    },
  ])('$what', ({ mine, theirs, check }) => {
    const edited = change(mine);
    const server = change(theirs);
    server.metadata!.resourceVersion = '11';
    const merged = threeWay(pod, edited, server);
    expect(merged.ok).toBe(true);
    if (merged.ok) check(merged.object);
    check(overwriting(pod, edited, server));
  });

  it('both sides reordering one list differently is a clash; the overwrite takes the user\'s order', () => {
    const three = (o: K8sObject) => podSpec(o).containers.push({ name: 'third', image: 'x' });
    const base = change(three);
    const edited = change((o) => (three(o), podSpec(o).containers.reverse()));
    const server = change((o) => (three(o), podSpec(o).containers.push(podSpec(o).containers.shift())));
    expect(threeWay(base, edited, server)).toEqual({ ok: false, fields: ['spec.template.spec.containers (the order of its items)'] });
    expect(names(podSpec(overwriting(base, edited, server)).containers)).toEqual(['third', 'side', 'main']);
  });
});

describe('overwriting', () => {
  // Someone scaled, annotated and set the image meanwhile; the user changed
  // the replicas and a label.
  const theirs = edit((o) => {
    o.spec.replicas = 6;
    o.metadata!.annotations = { note: 'theirs' };
    o.spec.template.spec.containers[0].image = 'nginx:1.27';
    o.metadata!.resourceVersion = '15';
    o.status = { replicas: 6 };
  });

  it('puts only the user\'s changes over the server object, the user winning where both changed', () => {
    const sent = overwriting(base, edit((o) => ((o.spec.replicas = 3), (o.metadata!.labels!.tier = 'front'))), theirs);
    expect(sent.spec).toEqual({ replicas: 3, template: { spec: { containers: [{ name: 'main', image: 'nginx:1.27' }] } } });
    expect(sent.metadata).toEqual({ name: 'web', namespace: 'shop', resourceVersion: '15', labels: { app: 'web', tier: 'front' }, annotations: { note: 'theirs' } });
    expect(sent).not.toHaveProperty('status');
  });

  it('removes what the user removed, and sends the server\'s resourceVersion whatever the text holds', () => {
    const sent = overwriting(base, edit((o) => (delete o.metadata!.labels, delete o.metadata!.resourceVersion)), theirs);
    expect(sent.metadata).toEqual({ name: 'web', namespace: 'shop', resourceVersion: '15', annotations: { note: 'theirs' } });
    expect(sent.spec.replicas).toBe(6);
  });
});

class Conflict extends Error {}

function road(puts: ((body: K8sObject) => K8sObject | Error)[], reads: K8sObject[]): SaveRoad & { sent: K8sObject[] } {
  const sent: K8sObject[] = [];
  return {
    sent,
    put: vi.fn(async (body: K8sObject) => {
      sent.push(body);
      const answer = puts.shift()!(body);
      if (answer instanceof Error) throw answer;
      return answer;
    }),
    read: vi.fn(async () => reads.shift()!),
    isConflict: (e) => e instanceof Conflict,
  };
}

describe('saveEdit', () => {
  const fresh = edit((o) => ((o.status = { replicas: 3 }), (o.metadata!.resourceVersion = '12')));

  it('after a conflict with a status write, sends the edit once more on the fresh version', async () => {
    const r = road([() => new Conflict('modified'), (b) => ({ ...b, metadata: { ...b.metadata, resourceVersion: '13' } })], [fresh]);
    const out = await saveEdit(base, edit((o) => (o.spec.replicas = 3)), r);
    expect(out).toMatchObject({ merged: true, saved: { spec: { replicas: 3 }, metadata: { resourceVersion: '13' } } });
    expect(r.sent.map((b) => b.metadata?.resourceVersion)).toEqual(['10', '12']);
    // Neither send carries what the server keeps.
    expect(r.sent.every((b) => b.status === undefined && b.metadata?.generation === undefined)).toBe(true);
  });

  it('a change to the same field ends in a conflict with the server object, after one send', async () => {
    const theirs = edit((o) => ((o.spec.replicas = 2), (o.metadata!.resourceVersion = '12')));
    const r = road([() => new Conflict('modified')], [theirs]);
    expect(await saveEdit(base, edit((o) => (o.spec.replicas = 5)), r)).toEqual({ conflict: theirs, fields: ['spec.replicas'] });
    expect(r.sent).toHaveLength(1);
  });

  it('a second conflict is not retried again', async () => {
    const r = road([() => new Conflict('modified'), () => new Conflict('modified')], [fresh, fresh]);
    expect(await saveEdit(base, edit((o) => (o.spec.replicas = 3)), r)).toEqual({ conflict: fresh, fields: [] });
    expect(r.sent).toHaveLength(2);
  });

  it('a text without its resourceVersion is sent with the loaded one, so a concurrent scale is merged, not reset', async () => {
    const scaled = edit((o) => ((o.spec.replicas = 6), (o.metadata!.resourceVersion = '12')));
    const r = road([() => new Conflict('modified'), (b) => b], [scaled]);
    const out = await saveEdit(base, edit((o) => ((o.metadata!.labels!.tier = 'front'), delete o.metadata!.resourceVersion)), r);
    expect(r.sent.map((b) => b.metadata?.resourceVersion)).toEqual(['10', '12']);
    expect(out).toMatchObject({ merged: true, saved: { spec: { replicas: 6 }, metadata: { labels: { tier: 'front' } } } });
  });

  it('never merges onto another object made under the name since: nothing more is sent', async () => {
    const withUid = (o: K8sObject, uid: string) => ({ ...o, metadata: { ...o.metadata, uid } });
    const other = withUid(fresh, 'uid-2');
    const r = road([() => new Conflict('modified')], [other]);
    expect(await saveEdit(withUid(base, 'uid-1'), withUid(edit((o) => (o.spec.replicas = 3)), 'uid-1'), r)).toEqual({ remade: other });
    expect(r.sent).toHaveLength(1);
  });

  it('other failures are thrown, without a read', async () => {
    const r = road([() => new Error('forbidden')], []);
    await expect(saveEdit(base, edit((o) => (o.spec.replicas = 3)), r)).rejects.toThrow('forbidden');
    expect(r.read).not.toHaveBeenCalled();
  });
});

describe('unsavable', () => {
  it.each<[string, unknown, RegExp | null]>([
    ['a list', ['a', 'b'], /not a list or a single value/],
    ['a scalar', 'hello', /not a list or a single value/],
    ['null', null, /not a list or a single value/],
    ['no kind', { apiVersion: 'v1', metadata: { name: 'a' } }, /'kind' and 'apiVersion'/],
    ['metadata as a list', { apiVersion: 'v1', kind: 'ConfigMap', metadata: ['a'] }, /'metadata.name'/],
    ['no name', { apiVersion: 'v1', kind: 'ConfigMap', metadata: {} }, /'metadata.name'/],
    ['an object', { apiVersion: 'v1', kind: 'ConfigMap', metadata: { name: 'a' } }, null],
  ])('%s', (_what, value, problem) => {
    const out = unsavable(value);
    if (problem) expect(out).toMatch(problem);
    else expect(out).toBeNull();
  });
});

// "__proto__" is a valid config map key; JSON.parse and the YAML reader make it
// an own member like any other, and the merge must too.
describe('a member named __proto__', () => {
  const json = (data: string, rv: string): K8sObject => JSON.parse(`{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a","namespace":"n","resourceVersion":"${rv}"},"data":{${data}}}`);
  const from = json('"k":"v"', '1');
  const mine = json('"k":"v","__proto__":"mine"', '1');
  const theirs = json('"k":"v","other":"theirs"', '2');
  const keys = (o: K8sObject) => Object.entries(o.data as object);

  it('added by the user is kept by the merge and the overwrite, and nothing reaches Object.prototype', () => {
    const merged = threeWay(from, mine, theirs);
    expect(merged.ok && keys(merged.object)).toEqual([['k', 'v'], ['other', 'theirs'], ['__proto__', 'mine']]);
    expect(keys(overwriting(from, mine, theirs))).toEqual([['k', 'v'], ['other', 'theirs'], ['__proto__', 'mine']]);
    const deep = JSON.parse('{"apiVersion":"x/v1","kind":"T","metadata":{"name":"a","resourceVersion":"1"},"spec":{"__proto__":{"polluted":"yes"}}}');
    const out = overwriting({ ...deep, spec: {} }, deep, { ...deep, spec: {}, metadata: { name: 'a', resourceVersion: '2' } });
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(JSON.stringify(out.spec)).toBe('{"__proto__":{"polluted":"yes"}}');
  });
});
