// Decoding of Kubernetes protobuf request bodies ("k8s\0" + runtime.Unknown): the kinds helm
// writes (Secret, ConfigMap, DeleteOptions) and those kubectl's create generators send. Other
// kinds are refused with 415.

export class ProtobufError extends Error {}

function reader(buf) {
  let pos = 0;
  const varint = () => {
    let result = 0n;
    let shift = 0n;
    for (;;) {
      if (pos >= buf.length) throw new ProtobufError('truncated varint');
      const b = buf[pos++];
      result |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return result;
      shift += 7n;
      if (shift > 70n) throw new ProtobufError('varint too long');
    }
  };
  const fields = [];
  while (pos < buf.length) {
    const tag = Number(varint());
    const no = tag >>> 3;
    const wire = tag & 7;
    if (wire === 0) fields.push([no, varint()]);
    else if (wire === 2) {
      const len = Number(varint());
      if (pos + len > buf.length) throw new ProtobufError('truncated field');
      fields.push([no, buf.subarray(pos, pos + len)]);
      pos += len;
    } else if (wire === 1) { pos += 8; } else if (wire === 5) { pos += 4; } else throw new ProtobufError(`unsupported wire type ${wire}`);
  }
  return fields;
}

const str = (b) => Buffer.from(b).toString('utf8');

function map(b, valueAsBytes) {
  let key = '';
  let value = valueAsBytes ? Buffer.alloc(0) : '';
  for (const [no, v] of reader(b)) {
    if (no === 1) key = str(v);
    if (no === 2) value = valueAsBytes ? Buffer.from(v) : str(v);
  }
  return [key, value];
}

function time(b) {
  let seconds = 0n;
  for (const [no, v] of reader(b)) if (no === 1) seconds = v;
  return new Date(Number(seconds) * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function ownerReference(b) {
  const o = {};
  for (const [no, v] of reader(b)) {
    if (no === 1) o.kind = str(v);
    if (no === 3) o.name = str(v);
    if (no === 4) o.uid = str(v);
    if (no === 5) o.apiVersion = str(v);
    if (no === 6) o.controller = v !== 0n;
    if (no === 7) o.blockOwnerDeletion = v !== 0n;
  }
  return o;
}

function objectMeta(b) {
  const m = {};
  for (const [no, v] of reader(b)) {
    switch (no) {
      case 1: m.name = str(v); break;
      case 2: m.generateName = str(v); break;
      case 3: m.namespace = str(v); break;
      case 5: m.uid = str(v); break;
      case 6: m.resourceVersion = str(v); break;
      case 7: if (v !== 0n) m.generation = Number(v); break;
      case 8: if (!isZero(v)) m.creationTimestamp = time(v); break;
      case 11: { const [k, val] = map(v, false); (m.labels ||= {})[k] = val; break; }
      case 12: { const [k, val] = map(v, false); (m.annotations ||= {})[k] = val; break; }
      case 13: (m.ownerReferences ||= []).push(ownerReference(v)); break;
      case 14: (m.finalizers ||= []).push(str(v)); break;
      default: break;
    }
  }
  for (const k of ['name', 'generateName', 'namespace', 'uid', 'resourceVersion']) if (m[k] === '') delete m[k];
  return m;
}

function secret(b) {
  const o = { apiVersion: 'v1', kind: 'Secret', metadata: {} };
  for (const [no, v] of reader(b)) {
    if (no === 1) o.metadata = objectMeta(v);
    if (no === 2) { const [k, val] = map(v, true); (o.data ||= {})[k] = val.toString('base64'); }
    if (no === 3) o.type = str(v);
    if (no === 4) { const [k, val] = map(v, false); (o.stringData ||= {})[k] = val; }
    if (no === 5) o.immutable = v !== 0n;
  }
  return o;
}

function configMap(b) {
  const o = { apiVersion: 'v1', kind: 'ConfigMap', metadata: {} };
  for (const [no, v] of reader(b)) {
    if (no === 1) o.metadata = objectMeta(v);
    if (no === 2) { const [k, val] = map(v, false); (o.data ||= {})[k] = val; }
    if (no === 3) { const [k, val] = map(v, true); (o.binaryData ||= {})[k] = val.toString('base64'); }
    if (no === 4) o.immutable = v !== 0n;
  }
  return o;
}

function deleteOptions(b) {
  const o = { kind: 'DeleteOptions', apiVersion: 'meta.k8s.io/v1' };
  for (const [no, v] of reader(b)) {
    if (no === 1) o.gracePeriodSeconds = Number(BigInt.asIntN(64, v));
    if (no === 2) {
      o.preconditions = {};
      for (const [pn, pv] of reader(v)) {
        if (pn === 1) o.preconditions.uid = str(pv);
        if (pn === 2) o.preconditions.resourceVersion = str(pv);
      }
    }
    if (no === 3) o.orphanDependents = v !== 0n;
    if (no === 4) o.propagationPolicy = str(v);
    if (no === 5) (o.dryRun ||= []).push(str(v));
  }
  return o;
}

// Schema-driven decoding for the kinds kubectl's "create <kind>" generators send. A field the
// schema does not name is accepted only when it holds a zero value (the generated Go code
// writes every non-pointer scalar); anything else is refused rather than silently dropped.
const S = 'string';
const I = 'int';   // a plain int32/int64: zero means unset
const PI = 'int?'; // a pointer int: present means set, zero included
const B = 'bool';
const rep = (t) => ({ repeated: t });
const msg = (fields) => ({ msg: fields });
const strMap = { map: S };
const IGNORE = { ignore: true };
const META = { meta: true };
const QUANTITY = msg({ 1: ['string', S] });
const LABEL_SELECTOR = msg({ 1: ['matchLabels', strMap], 2: ['matchExpressions', rep(msg({ 1: ['key', S], 2: ['operator', S], 3: ['values', rep(S)] }))] });
const INT_OR_STRING = { intOrString: true };
const CONTAINER = msg({
  1: ['name', S], 2: ['image', S], 3: ['command', rep(S)], 4: ['args', rep(S)], 5: ['workingDir', S],
  6: ['ports', rep(msg({ 1: ['name', S], 2: ['hostPort', I], 3: ['containerPort', I], 4: ['protocol', S], 5: ['hostIP', S] }))],
  7: ['env', rep(msg({ 1: ['name', S], 2: ['value', S] }))],
  8: ['resources', msg({ 1: ['limits', { map: QUANTITY }], 2: ['requests', { map: QUANTITY }] })],
  13: ['terminationMessagePath', S], 14: ['imagePullPolicy', S], 16: ['stdin', B], 17: ['stdinOnce', B], 18: ['tty', B], 20: ['terminationMessagePolicy', S],
});
const POD_SPEC = msg({
  2: ['containers', rep(CONTAINER)], 3: ['restartPolicy', S], 4: ['terminationGracePeriodSeconds', PI], 5: ['activeDeadlineSeconds', PI],
  6: ['dnsPolicy', S], 7: ['nodeSelector', strMap], 8: ['serviceAccountName', S], 9: ['serviceAccount', S], 10: ['nodeName', S],
  16: ['hostname', S], 17: ['subdomain', S], 19: ['schedulerName', S], 20: ['initContainers', rep(CONTAINER)], 24: ['priorityClassName', S],
});
const TEMPLATE = msg({ 1: ['metadata', META], 2: ['spec', POD_SPEC] });
const POLICY_RULE = msg({ 1: ['verbs', rep(S)], 2: ['apiGroups', rep(S)], 3: ['resources', rep(S)], 4: ['resourceNames', rep(S)], 5: ['nonResourceURLs', rep(S)] });
const BINDING = { 1: ['metadata', META], 2: ['subjects', rep(msg({ 1: ['kind', S], 2: ['apiGroup', S], 3: ['name', S], 4: ['namespace', S] }))], 3: ['roleRef', msg({ 1: ['apiGroup', S], 2: ['kind', S], 3: ['name', S] })] };
const SCHEMAS = {
  'v1/Namespace': { 1: ['metadata', META], 2: ['spec', msg({ 1: ['finalizers', rep(S)] })], 3: ['status', IGNORE] },
  'v1/ServiceAccount': { 1: ['metadata', META], 3: ['imagePullSecrets', rep(msg({ 1: ['name', S] }))], 4: ['automountServiceAccountToken', B] },
  'v1/Pod': { 1: ['metadata', META], 2: ['spec', POD_SPEC], 3: ['status', IGNORE] },
  'apps/v1/Deployment': { 1: ['metadata', META], 2: ['spec', msg({
    1: ['replicas', PI], 2: ['selector', LABEL_SELECTOR], 3: ['template', TEMPLATE],
    4: ['strategy', msg({ 1: ['type', S], 2: ['rollingUpdate', msg({ 1: ['maxUnavailable', INT_OR_STRING], 2: ['maxSurge', INT_OR_STRING] })] })],
    5: ['minReadySeconds', I], 6: ['revisionHistoryLimit', PI], 7: ['paused', B], 9: ['progressDeadlineSeconds', PI] })], 3: ['status', IGNORE] },
  'batch/v1/Job': { 1: ['metadata', META], 2: ['spec', msg({
    1: ['parallelism', PI], 2: ['completions', PI], 3: ['activeDeadlineSeconds', PI], 4: ['selector', LABEL_SELECTOR], 5: ['manualSelector', B],
    6: ['template', TEMPLATE], 7: ['backoffLimit', PI], 8: ['ttlSecondsAfterFinished', PI], 9: ['completionMode', S], 10: ['suspend', B] })], 3: ['status', IGNORE] },
  'rbac.authorization.k8s.io/v1/Role': { 1: ['metadata', META], 2: ['rules', rep(POLICY_RULE)] },
  'rbac.authorization.k8s.io/v1/ClusterRole': { 1: ['metadata', META], 2: ['rules', rep(POLICY_RULE)] },
  'rbac.authorization.k8s.io/v1/RoleBinding': BINDING,
  'rbac.authorization.k8s.io/v1/ClusterRoleBinding': BINDING,
};

// Whether a field's value is the zero value (including a message of zero fields).
function isZero(v, depth = 0) {
  if (typeof v === 'bigint') return v === 0n;
  if (!v.length) return true;
  if (depth > 8) return false;
  try { return reader(v).every(([, x]) => isZero(x, depth + 1)); } catch { return false; }
}

function scalar(type, v) {
  if (type === S) return str(v);
  if (type === I || type === PI) return Number(BigInt.asIntN(64, v));
  if (type === B) return v !== 0n;
  return undefined;
}

function decodeWith(fields, buf, where) {
  const out = {};
  for (const [no, v] of reader(buf)) {
    const f = fields[no];
    if (!f) {
      if (isZero(v)) continue;
      throw new ProtobufError(`protobuf field ${no} of ${where} is not supported by the fake`);
    }
    const [name, type] = f;
    const one = (t, x) => {
      if (t === META) return objectMeta(x);
      if (t === IGNORE) return undefined;
      if (t.msg) return decodeWith(t.msg, x, `${where}.${name}`);
      if (t === INT_OR_STRING) {
        let kind = 0n; let iv = 0n; let sv = '';
        for (const [n2, y] of reader(x)) { if (n2 === 1) kind = y; if (n2 === 2) iv = y; if (n2 === 3) sv = str(y); }
        return kind === 1n ? sv : Number(iv);
      }
      return scalar(t, x);
    };
    if (type.repeated) (out[name] ||= []).push(one(type.repeated, v));
    else if (type.map) {
      let key = ''; let val = type.map === S ? '' : undefined;
      for (const [n2, y] of reader(v)) { if (n2 === 1) key = str(y); if (n2 === 2) val = one(type.map, y); }
      if (type.map === QUANTITY) val = val?.string;
      (out[name] ||= {})[key] = val;
    } else {
      const val = one(type, v);
      if (val === undefined || ((type === S || type === B || type === I) && !val)) continue;
      out[name] = val;
    }
  }
  return out;
}

const DECODERS = { 'v1/Secret': secret, 'v1/ConfigMap': configMap, 'v1/DeleteOptions': deleteOptions, 'meta.k8s.io/v1/DeleteOptions': deleteOptions };
for (const [gvk, fields] of Object.entries(SCHEMAS)) {
  const i = gvk.lastIndexOf('/');
  const apiVersion = gvk.slice(0, i);
  const kind = gvk.slice(i + 1);
  DECODERS[gvk] = (raw) => ({ apiVersion, kind, ...decodeWith(fields, raw, kind) });
}

// Decodes a protobuf body into the JSON object the same request would carry.
export function decodeProtobuf(buf) {
  if (buf.length < 4 || buf[0] !== 0x6b || buf[1] !== 0x38 || buf[2] !== 0x73 || buf[3] !== 0) {
    throw new ProtobufError('missing protobuf magic prefix');
  }
  let apiVersion = '';
  let kind = '';
  let raw = Buffer.alloc(0);
  for (const [no, v] of reader(buf.subarray(4))) {
    if (no === 1) {
      for (const [tn, tv] of reader(v)) {
        if (tn === 1) apiVersion = str(tv);
        if (tn === 2) kind = str(tv);
      }
    }
    if (no === 2) raw = v;
  }
  const decode = DECODERS[`${apiVersion}/${kind}`];
  if (!decode) throw new ProtobufError(`protobuf bodies of ${apiVersion || '?'}/${kind || '?'} are not supported`);
  return decode(raw);
}
