// Patch types: JSON merge patch, strategic merge patch (lists of objects merged by name) and
// JSON patch. Apply patches are handled as strategic merges of the applied object.

export class PatchError extends Error {
  constructor(message, code = 422) { super(message); this.code = code; }
}

const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

export function mergePatch(target, patch) {
  if (!isObj(patch)) return clone(patch);
  const out = isObj(target) ? clone(target) : {};
  for (const [k, v] of Object.entries(patch)) {
    if (v === null) delete out[k];
    else out[k] = mergePatch(out[k], v);
  }
  return out;
}

// Keys that lists of objects are merged by, for the common built-in fields.
const MERGE_KEYS = { containers: 'name', initContainers: 'name', ephemeralContainers: 'name', env: 'name', volumes: 'name',
  volumeMounts: 'mountPath', ports: 'containerPort', imagePullSecrets: 'name', conditions: 'type', tolerations: 'key' };

function mergeKeyFor(field, list) {
  if (field === 'ports' && list.some((e) => isObj(e) && 'port' in e && !('containerPort' in e))) return 'port';
  if (MERGE_KEYS[field]) return MERGE_KEYS[field];
  if (list.length && list.every((e) => isObj(e) && typeof e.name === 'string')) return 'name';
  return null;
}

export function strategicMerge(target, patch, field = '') {
  if (!isObj(patch)) return clone(patch);
  const out = isObj(target) ? clone(target) : {};
  for (const [k, v] of Object.entries(patch)) {
    if (k.startsWith('$')) continue; // directives ($patch, $retainKeys, $setElementOrder) are not needed here
    if (v === null) { delete out[k]; continue; }
    if (Array.isArray(v) && Array.isArray(out[k])) {
      const key = mergeKeyFor(k, [...v, ...out[k]]);
      if (key) {
        const merged = clone(out[k]);
        for (const item of v) {
          if (!isObj(item)) continue;
          const idx = merged.findIndex((e) => isObj(e) && e[key] === item[key]);
          if (item.$patch === 'delete') { if (idx >= 0) merged.splice(idx, 1); continue; }
          if (idx >= 0) merged[idx] = strategicMerge(merged[idx], item, k);
          else merged.push(strategicMerge({}, item, k));
        }
        out[k] = merged;
        continue;
      }
      out[k] = clone(v);
      continue;
    }
    out[k] = isObj(v) ? strategicMerge(out[k], v, k) : clone(v);
  }
  return out;
}

function pointer(path) {
  if (path === '') return [];
  if (!path.startsWith('/')) throw new PatchError(`invalid JSON pointer: ${path}`);
  return path.slice(1).split('/').map((s) => s.replace(/~1/g, '/').replace(/~0/g, '~'));
}

function walk(doc, segs) {
  let parent = doc;
  for (const s of segs.slice(0, -1)) {
    parent = Array.isArray(parent) ? parent[Number(s)] : parent?.[s];
    if (parent === undefined || parent === null) throw new PatchError(`path not found: /${segs.join('/')}`);
  }
  return [parent, segs[segs.length - 1]];
}

function getAt(doc, path) {
  let v = doc;
  for (const s of pointer(path)) {
    v = Array.isArray(v) ? v[Number(s)] : v?.[s];
    if (v === undefined) throw new PatchError(`path not found: ${path}`);
  }
  return v;
}

function removeAt(doc, path) {
  const [parent, last] = walk(doc, pointer(path));
  if (Array.isArray(parent)) {
    const i = Number(last);
    if (!(i >= 0 && i < parent.length)) throw new PatchError(`path not found: ${path}`);
    return parent.splice(i, 1)[0];
  }
  if (!(last in parent)) throw new PatchError(`path not found: ${path}`);
  const v = parent[last];
  delete parent[last];
  return v;
}

function addAt(doc, path, value) {
  const segs = pointer(path);
  if (!segs.length) return clone(value);
  const [parent, last] = walk(doc, segs);
  if (Array.isArray(parent)) {
    const i = last === '-' ? parent.length : Number(last);
    if (!(i >= 0 && i <= parent.length)) throw new PatchError(`index out of range: ${path}`);
    parent.splice(i, 0, clone(value));
  } else parent[last] = clone(value);
  return doc;
}

export function jsonPatch(target, ops) {
  if (!Array.isArray(ops)) throw new PatchError('json patch must be an array', 400);
  let doc = clone(target);
  for (const op of ops) {
    switch (op.op) {
      case 'add': doc = addAt(doc, op.path, op.value); break;
      case 'remove': removeAt(doc, op.path); break;
      case 'replace': removeAt(doc, op.path); doc = addAt(doc, op.path, op.value); break;
      case 'move': { const v = removeAt(doc, op.from); doc = addAt(doc, op.path, v); break; }
      case 'copy': doc = addAt(doc, op.path, getAt(doc, op.from)); break;
      case 'test':
        if (JSON.stringify(getAt(doc, op.path)) !== JSON.stringify(op.value)) throw new PatchError(`test operation failed: ${op.path}`);
        break;
      default: throw new PatchError(`unknown patch operation: ${op.op}`, 400);
    }
  }
  return doc;
}
