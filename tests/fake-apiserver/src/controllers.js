// Fake controllers: pods become Running and Ready, deployments roll out a ReplicaSet and
// pods, statefulsets get their pods, CRDs become Established. One debounced pass reconciles
// everything, writing only what changed.
import { createHash } from 'node:crypto';
import { clone, now } from './store.js';
import { randomSuffix } from './api.js';

// The runtime's image ID: one digest per image text, as a pulled image would have.
function imageIdOf(image) {
  const repo = image.split('@')[0].replace(/:[^:/]*$/, '');
  return `${repo}@sha256:${createHash('sha256').update(image).digest('hex')}`;
}

const HASH_ALPHABET = 'bcdfghjklmnpqrstvwxz2456789';

// Members that are null or empty count as absent, as they do when the controllers compare
// templates (a template written back by `kubectl rollout undo` carries "creationTimestamp:
// null" and "resources: {}").
const empty = (v) => v === null || (typeof v === 'object' && Object.keys(v).length === 0);
function withoutNulls(value) {
  if (Array.isArray(value)) return value.map(withoutNulls);
  if (!value || typeof value !== 'object') return value;
  return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, withoutNulls(v)]).filter(([, v]) => !empty(v)));
}

function templateHash(template) {
  const t = withoutNulls(clone(template || {}));
  if (t.metadata?.labels) delete t.metadata.labels['pod-template-hash'];
  let h = 0x811c9dc5;
  for (const ch of JSON.stringify(t)) {
    h ^= ch.charCodeAt(0);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return String(h).split('').map((d) => HASH_ALPHABET[(Number(d) * 7 + 3) % HASH_ALPHABET.length]).join('').slice(0, 10);
}

const owner = (o, kind) => ({ apiVersion: kind.apiVersion, kind: kind.kind, name: o.metadata.name, uid: o.metadata.uid, controller: true, blockOwnerDeletion: true });
const ownedBy = (o, parent) => (o.metadata.ownerReferences || []).some((r) => r.uid === parent.metadata.uid && r.controller);
const cond = (type, status, reason, message, t) => ({ type, status, lastUpdateTime: t, lastTransitionTime: t, ...(reason ? { reason } : {}), ...(message ? { message } : {}) });

export class Controllers {
  constructor(fake) {
    this.fake = fake;
    this.store = fake.store;
    this.pending = null;
    this.podIp = 10;
  }

  kind(plural, group = '') {
    return this.fake.api.kindOf(plural, group);
  }

  // Called after every write; schedules a pass.
  kick() {
    if (!this.fake.switches.controllers || this.pending) return;
    this.pending = setTimeout(() => {
      this.pending = null;
      if (!this.fake.switches.controllers) return;
      try { this.reconcile(); } catch (e) { this.fake.log(`controller pass failed: ${e.stack || e}`); }
    }, this.fake.options.controllerDelayMs);
  }

  write(kind, next, old) {
    if (JSON.stringify(next) === JSON.stringify(old)) return old;
    const stored = this.store.replace(kind, next);
    this.kick();
    return stored;
  }

  reconcile() {
    const pods = this.kind('pods');
    const rsKind = this.kind('replicasets', 'apps');
    const depKind = this.kind('deployments', 'apps');
    const stsKind = this.kind('statefulsets', 'apps');
    const t = now();

    const sw = this.fake.switches;
    if (sw.workloadController) this.workloads(pods, rsKind, depKind, stsKind, t);
    if (sw.podController) this.pods(pods, t);
    if (sw.workloadController) this.workloadStatuses(pods, rsKind, depKind, stsKind, t);
    if (sw.crdController) this.crds(t);
    if (sw.endpointsController) this.endpoints(pods, t);
  }

  // The Endpoints of every service with a selector: the matching pods with an IP, ready ones
  // under addresses and the others under notReadyAddresses, with the service's ports resolved
  // against the pods' (named target ports by the first pod that declares them). Endpoints of a
  // service that is gone are removed.
  endpoints(pods, t) {
    const svcKind = this.kind('services');
    const epKind = this.kind('endpoints');
    const byNs = new Map();
    for (const p of this.store.list(pods)) {
      if (p.metadata.deletionTimestamp) continue;
      if (!byNs.has(p.metadata.namespace)) byNs.set(p.metadata.namespace, []);
      byNs.get(p.metadata.namespace).push(p);
    }
    const managed = 'endpoints.kubernetes.io/last-change-trigger-time';
    const wanted = new Set();
    for (const s of this.store.list(svcKind)) {
      const sel = s.spec?.selector;
      if (!sel || !Object.keys(sel).length || s.spec?.type === 'ExternalName') continue;
      const ns = s.metadata.namespace;
      wanted.add(`${ns}/${s.metadata.name}`);
      const matched = (byNs.get(ns) || []).filter((p) => Object.entries(sel).every(([k, v]) => p.metadata.labels?.[k] === v));
      const ready = [];
      const notReady = [];
      for (const p of matched) {
        if (!p.status?.podIP) continue;
        const addr = { ip: p.status.podIP, nodeName: p.spec?.nodeName, targetRef: { kind: 'Pod', namespace: ns, name: p.metadata.name, uid: p.metadata.uid } };
        const isReady = (p.status.conditions || []).some((c) => c.type === 'Ready' && c.status === 'True');
        (isReady ? ready : notReady).push(addr);
      }
      const ports = [];
      for (const sp of s.spec.ports || []) {
        let port = sp.targetPort ?? sp.port;
        if (typeof port === 'string') {
          const found = matched.flatMap((p) => (p.spec?.containers || []).flatMap((c) => c.ports || [])).find((cp) => cp.name === port);
          if (!found) continue;
          port = found.containerPort;
        }
        ports.push({ ...(sp.name ? { name: sp.name } : {}), port, protocol: sp.protocol || 'TCP' });
      }
      const subsets = (ready.length || notReady.length) && ports.length
        ? [{ ...(ready.length ? { addresses: ready } : {}), ...(notReady.length ? { notReadyAddresses: notReady } : {}), ports }]
        : undefined;
      const old = this.store.get(epKind, ns, s.metadata.name);
      if (!old) {
        const body = { metadata: { name: s.metadata.name, namespace: ns, labels: s.metadata.labels || {}, annotations: { [managed]: t } } };
        if (subsets) body.subsets = subsets;
        this.store.insert(epKind, body);
        this.kick();
        continue;
      }
      if (JSON.stringify(old.subsets) === JSON.stringify(subsets)) continue;
      const next = clone(old);
      next.metadata.annotations = { ...(next.metadata.annotations || {}), [managed]: t };
      if (subsets) next.subsets = subsets; else delete next.subsets;
      this.write(epKind, next, old);
    }
    for (const ep of this.store.list(epKind)) {
      if (!ep.metadata.annotations?.[managed] || wanted.has(`${ep.metadata.namespace}/${ep.metadata.name}`)) continue;
      this.store.remove(epKind, ep.metadata.namespace, ep.metadata.name);
    }
  }

  workloads(pods, rsKind, depKind, stsKind, t) {
    for (const d of this.store.list(depKind)) this.deployment(d, depKind, rsKind, t);
    for (const rs of this.store.list(rsKind)) this.podsFor(rs, rsKind, rs.spec?.template, rs.spec?.replicas ?? 1, (i) => `${rs.metadata.name}-${randomSuffix()}`);
    for (const s of this.store.list(stsKind)) this.podsFor(s, stsKind, s.spec?.template, s.spec?.replicas ?? 1, (i) => `${s.metadata.name}-${i}`, true);
    const crKind = this.kind('controllerrevisions', 'apps');
    for (const s of this.store.list(stsKind)) this.revisions(s, stsKind, crKind);
    for (const d of this.store.list(this.kind('daemonsets', 'apps'))) this.revisions(d, this.kind('daemonsets', 'apps'), crKind);
  }

  // The controller revisions of a stateful set or daemon set, as their
  // controllers keep them: one per distinct pod template, named
  // "<owner>-<hash>", labelled with the template's labels and the hash, the
  // template stored as a replacing patch. A template seen before (a
  // rollback) takes the next revision number again; the oldest beyond
  // revisionHistoryLimit go.
  revisions(parent, parentKind, crKind) {
    const ns = parent.metadata.namespace;
    const hash = templateHash(parent.spec?.template);
    const owned = this.store.list(crKind, ns).filter((r) => ownedBy(r, parent));
    const top = Math.max(0, ...owned.map((r) => Number(r.revision || 0)));
    const current = owned.find((r) => r.metadata.labels?.['controller-revision-hash'] === hash);
    if (!current) {
      const template = clone(parent.spec?.template || {});
      this.fake.api.create(crKind, ns, {
        metadata: {
          name: `${parent.metadata.name}-${hash}`, namespace: ns,
          labels: { ...(template.metadata?.labels || {}), 'controller-revision-hash': hash },
          ownerReferences: [owner(parent, parentKind)],
        },
        data: { spec: { template: { ...template, $patch: 'replace' } } },
        revision: top + 1,
      });
      this.kick();
    } else if (Number(current.revision) !== top) {
      const next = clone(current);
      next.revision = top + 1;
      this.write(crKind, next, current);
    }
    const history = parent.spec?.revisionHistoryLimit ?? 10;
    const old = owned.filter((r) => r.metadata.labels?.['controller-revision-hash'] !== hash).sort((a, b) => Number(a.revision) - Number(b.revision));
    while (old.length > history) { const r = old.shift(); try { this.fake.api.remove(crKind, ns, r.metadata.name, {}); } catch { /* gone */ } }
  }

  pods(pods, t) {
    for (const p of this.store.list(pods)) {
      if (p.metadata.deletionTimestamp || p.status?.phase === 'Running' || p.status?.phase === 'Succeeded' || p.status?.phase === 'Failed') continue;
      if (p.metadata.annotations?.['fake.zx/hold'] === 'true') continue;
      const next = clone(p);
      next.spec.nodeName ||= this.fake.options.nodeName;
      const ip = `10.244.0.${(this.podIp++ % 250) + 2}`;
      next.status = {
        ...next.status,
        phase: 'Running',
        hostIP: '192.168.49.2', hostIPs: [{ ip: '192.168.49.2' }],
        podIP: ip, podIPs: [{ ip }],
        startTime: t,
        conditions: ['PodReadyToStartContainers', 'Initialized', 'Ready', 'ContainersReady', 'PodScheduled'].map((type) => ({ type, status: 'True', lastProbeTime: null, lastTransitionTime: t })),
        containerStatuses: (next.spec.containers || []).map((c) => ({
          name: c.name, image: c.image, imageID: imageIdOf(c.image),
          containerID: `containerd://${randomSuffix(12)}`, ready: true, started: true, restartCount: 0,
          state: { running: { startedAt: t } }, lastState: {},
        })),
      };
      // Init containers have run to completion.
      if (next.spec.initContainers?.length) {
        next.status.initContainerStatuses = next.spec.initContainers.map((c) => ({
          name: c.name, image: c.image, imageID: imageIdOf(c.image),
          containerID: `containerd://${randomSuffix(12)}`, ready: true, started: false, restartCount: 0,
          state: { terminated: { exitCode: 0, reason: 'Completed', startedAt: t, finishedAt: t } }, lastState: {},
        }));
      }
      this.write(pods, next, p);
    }
  }

  workloadStatuses(pods, rsKind, depKind, stsKind, t) {
    for (const rs of this.store.list(rsKind)) {
      const mine = this.store.list(pods, rs.metadata.namespace).filter((p) => ownedBy(p, rs) && !p.metadata.deletionTimestamp);
      const ready = mine.filter((p) => p.status?.phase === 'Running').length;
      const next = clone(rs);
      next.status = { replicas: mine.length, fullyLabeledReplicas: mine.length, readyReplicas: ready, availableReplicas: ready, observedGeneration: rs.metadata.generation };
      if (!ready) { delete next.status.readyReplicas; delete next.status.availableReplicas; }
      this.write(rsKind, next, rs);
    }
    for (const s of this.store.list(stsKind)) {
      const mine = this.store.list(pods, s.metadata.namespace).filter((p) => ownedBy(p, s) && !p.metadata.deletionTimestamp);
      const ready = mine.filter((p) => p.status?.phase === 'Running').length;
      const next = clone(s);
      next.status = { replicas: mine.length, readyReplicas: ready, currentReplicas: mine.length, updatedReplicas: mine.length, availableReplicas: ready,
        observedGeneration: s.metadata.generation, currentRevision: `${s.metadata.name}-${templateHash(s.spec?.template)}`, updateRevision: `${s.metadata.name}-${templateHash(s.spec?.template)}`, collisionCount: 0 };
      this.write(stsKind, next, s);
    }
    for (const d of this.store.list(depKind)) this.deploymentStatus(d, depKind, rsKind, t);
    this.simpleStatuses(t);
  }

  deployment(d, depKind, rsKind, t) {
    const hash = templateHash(d.spec?.template);
    const ns = d.metadata.namespace;
    const owned = this.store.list(rsKind, ns).filter((rs) => ownedBy(rs, d));
    const replicas = d.spec?.replicas ?? 1;
    let current = owned.find((rs) => rs.metadata.labels?.['pod-template-hash'] === hash);
    const revision = String(Math.max(0, ...owned.map((rs) => Number(rs.metadata.annotations?.['deployment.kubernetes.io/revision'] || 0))) + (current ? 0 : 1));
    if (!current) {
      const template = clone(d.spec?.template || {});
      template.metadata ||= {};
      template.metadata.labels = { ...(template.metadata.labels || {}), 'pod-template-hash': hash };
      const selector = clone(d.spec?.selector || {});
      selector.matchLabels = { ...(selector.matchLabels || {}), 'pod-template-hash': hash };
      this.fake.api.create(rsKind, ns, {
        metadata: {
          name: `${d.metadata.name}-${hash}`, namespace: ns, labels: template.metadata.labels,
          annotations: { 'deployment.kubernetes.io/desired-replicas': String(replicas), 'deployment.kubernetes.io/max-replicas': String(replicas + 1), 'deployment.kubernetes.io/revision': revision },
          ownerReferences: [owner(d, depKind)],
        },
        spec: { replicas, minReadySeconds: d.spec?.minReadySeconds || 0, selector, template },
      });
      this.kick();
    } else {
      // A template seen before (a rollback) makes its replica set the newest revision again.
      const top = Math.max(0, ...owned.map((rs) => Number(rs.metadata.annotations?.['deployment.kubernetes.io/revision'] || 0)));
      const mine = Number(current.metadata.annotations?.['deployment.kubernetes.io/revision'] || 0);
      if ((current.spec?.replicas ?? 1) !== replicas || mine !== top) {
        const next = clone(current);
        next.spec.replicas = replicas;
        next.metadata.annotations = { ...(next.metadata.annotations || {}), 'deployment.kubernetes.io/desired-replicas': String(replicas) };
        if (mine !== top) {
          next.metadata.annotations['deployment.kubernetes.io/revision'] = String(top + 1);
          next.metadata.annotations['deployment.kubernetes.io/revision-history'] = [next.metadata.annotations['deployment.kubernetes.io/revision-history'], String(mine)].filter(Boolean).join(',');
        }
        this.write(rsKind, next, current);
      }
    }
    for (const rs of owned) {
      if (rs.metadata.labels?.['pod-template-hash'] === hash || (rs.spec?.replicas ?? 1) === 0) continue;
      const next = clone(rs);
      next.spec.replicas = 0;
      this.write(rsKind, next, rs);
    }
    // The deployment carries its current revision, as `kubectl rollout undo` expects.
    const shown = this.store.list(rsKind, ns).find((rs) => ownedBy(rs, d) && rs.metadata.labels?.['pod-template-hash'] === hash)?.metadata.annotations?.['deployment.kubernetes.io/revision'];
    if (shown && d.metadata.annotations?.['deployment.kubernetes.io/revision'] !== shown) {
      const next = clone(d);
      next.metadata.annotations = { ...(next.metadata.annotations || {}), 'deployment.kubernetes.io/revision': shown };
      this.write(depKind, next, d);
    }
    const history = d.spec?.revisionHistoryLimit ?? 10;
    const old = owned.filter((rs) => rs.metadata.labels?.['pod-template-hash'] !== hash && (rs.status?.replicas || 0) === 0)
      .sort((a, b) => Number(a.metadata.annotations?.['deployment.kubernetes.io/revision'] || 0) - Number(b.metadata.annotations?.['deployment.kubernetes.io/revision'] || 0));
    while (old.length > history) { const rs = old.shift(); try { this.fake.api.remove(rsKind, ns, rs.metadata.name, {}); } catch { /* gone */ } }
  }

  deploymentStatus(d, depKind, rsKind, t) {
    const hash = templateHash(d.spec?.template);
    const owned = this.store.list(rsKind, d.metadata.namespace).filter((rs) => ownedBy(rs, d));
    const current = owned.find((rs) => rs.metadata.labels?.['pod-template-hash'] === hash);
    const replicas = d.spec?.replicas ?? 1;
    const sum = (f) => owned.reduce((n, rs) => n + (rs.status?.[f] || 0), 0);
    const total = sum('replicas');
    const ready = sum('readyReplicas');
    const available = sum('availableReplicas');
    const updated = current?.status?.replicas || 0;
    const complete = updated === replicas && total === replicas && available === replicas;
    const prev = d.status || {};
    const keep = (type, status) => (prev.conditions || []).find((c) => c.type === type && c.status === status);
    const availableCond = keep('Available', available >= replicas ? 'True' : 'False') ||
      cond('Available', available >= replicas ? 'True' : 'False', available >= replicas ? 'MinimumReplicasAvailable' : 'MinimumReplicasUnavailable',
        available >= replicas ? 'Deployment has minimum availability.' : 'Deployment does not have minimum availability.', t);
    const progReason = complete ? 'NewReplicaSetAvailable' : 'ReplicaSetUpdated';
    const progPrev = (prev.conditions || []).find((c) => c.type === 'Progressing' && c.reason === progReason);
    const rsName = current?.metadata.name || `${d.metadata.name}-${hash}`;
    const progressing = progPrev || cond('Progressing', 'True', progReason,
      complete ? `ReplicaSet "${rsName}" has successfully progressed.` : `ReplicaSet "${rsName}" is progressing.`, t);
    const status = { observedGeneration: d.metadata.generation, replicas: total, updatedReplicas: updated, readyReplicas: ready, availableReplicas: available,
      ...(total - available > 0 ? { unavailableReplicas: total - available } : {}), conditions: [availableCond, progressing] };
    for (const k of ['readyReplicas', 'availableReplicas', 'updatedReplicas', 'replicas']) if (!status[k]) delete status[k];
    const next = clone(d);
    next.status = status;
    this.write(depKind, next, d);
  }

  podsFor(parent, parentKind, template, replicas, nameFor, ordered = false) {
    const pods = this.kind('pods');
    const ns = parent.metadata.namespace;
    const mine = this.store.list(pods, ns).filter((p) => ownedBy(p, parent) && !p.metadata.deletionTimestamp);
    if (mine.length < replicas) {
      for (let i = 0; i < replicas; i++) {
        if (mine.length >= replicas) break;
        const name = nameFor(i);
        if (this.store.get(pods, ns, name)) continue;
        const t = clone(template || {});
        const p = {
          metadata: { name, namespace: ns, labels: t.metadata?.labels || {}, annotations: t.metadata?.annotations, ownerReferences: [owner(parent, parentKind)] },
          spec: t.spec || { containers: [] },
        };
        if (!p.metadata.annotations) delete p.metadata.annotations;
        if (ordered) p.metadata.labels = { ...p.metadata.labels, 'statefulset.kubernetes.io/pod-name': name };
        mine.push(this.fake.api.create(pods, ns, p));
      }
      this.kick();
    } else if (mine.length > replicas) {
      const extra = ordered ? mine.sort((a, b) => b.metadata.name.localeCompare(a.metadata.name)) : mine;
      for (const p of extra.slice(0, mine.length - replicas)) {
        try { this.fake.api.remove(pods, ns, p.metadata.name, {}); } catch { /* gone */ }
      }
      this.kick();
    }
  }

  simpleStatuses(t) {
    const ds = this.kind('daemonsets', 'apps');
    for (const d of this.store.list(ds)) {
      const next = clone(d);
      next.status = { currentNumberScheduled: 1, desiredNumberScheduled: 1, numberAvailable: 1, numberMisscheduled: 0, numberReady: 1, observedGeneration: d.metadata.generation, updatedNumberScheduled: 1 };
      this.write(ds, next, d);
    }
    const jobs = this.kind('jobs', 'batch');
    for (const j of this.store.list(jobs)) {
      if (j.status?.completionTime || j.status?.conditions?.length) continue;
      const next = clone(j);
      next.status = { startTime: t, completionTime: t, succeeded: j.spec?.completions || 1, ready: 0, terminating: 0, uncountedTerminatedPods: {},
        conditions: [cond('SuccessCriteriaMet', 'True', 'CompletionsReached', 'Reached expected number of succeeded pods', t), cond('Complete', 'True', 'CompletionsReached', 'Reached expected number of succeeded pods', t)] };
      this.write(jobs, next, j);
    }
    const pvc = this.kind('persistentvolumeclaims');
    for (const c of this.store.list(pvc)) {
      if (c.status?.phase === 'Bound') continue;
      const next = clone(c);
      next.status = { phase: 'Bound', accessModes: c.spec?.accessModes || ['ReadWriteOnce'], capacity: c.spec?.resources?.requests || { storage: '1Gi' } };
      this.write(pvc, next, c);
    }
  }

  crds(t) {
    const crds = this.kind('customresourcedefinitions', 'apiextensions.k8s.io');
    for (const c of this.store.list(crds)) {
      if ((c.status?.conditions || []).some((x) => x.type === 'Established' && x.status === 'True')) continue;
      const next = clone(c);
      next.status = {
        acceptedNames: c.spec?.names || {},
        storedVersions: (c.spec?.versions || []).filter((v) => v.storage).map((v) => v.name),
        conditions: [
          { type: 'NamesAccepted', status: 'True', lastTransitionTime: t, reason: 'NoConflicts', message: 'no conflicts found' },
          { type: 'Established', status: 'True', lastTransitionTime: t, reason: 'InitialNamesAccepted', message: 'the initial names have been accepted' },
        ],
      };
      this.write(crds, next, c);
    }
  }
}
