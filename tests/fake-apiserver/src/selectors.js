// Label and field selectors.

export class SelectorError extends Error {}

// Parses "a=b,c!=d,e in (x,y),f notin (z),g,!h" into requirements.
export function parseLabelSelector(text) {
  const reqs = [];
  if (!text) return reqs;
  const parts = [];
  let depth = 0;
  let cur = '';
  for (const ch of text) {
    if (ch === '(') depth++;
    if (ch === ')') depth--;
    if (ch === ',' && depth === 0) { parts.push(cur); cur = ''; } else cur += ch;
  }
  parts.push(cur);
  for (const raw of parts) {
    const p = raw.trim();
    if (!p) continue;
    let m;
    if ((m = /^([^\s!=]+)\s+(in|notin)\s+\(([^)]*)\)$/.exec(p))) {
      reqs.push({ key: m[1], op: m[2], values: m[3].split(',').map((s) => s.trim()).filter((s) => s !== '') });
    } else if ((m = /^([^\s!=]+)\s*(==|=|!=)\s*([^\s!=,]*)$/.exec(p))) {
      reqs.push({ key: m[1], op: m[2] === '!=' ? '!=' : '=', values: [m[3]] });
    } else if ((m = /^!\s*([^\s!=]+)$/.exec(p))) {
      reqs.push({ key: m[1], op: '!exists', values: [] });
    } else if ((m = /^([^\s!=()]+)$/.exec(p))) {
      reqs.push({ key: m[1], op: 'exists', values: [] });
    } else {
      throw new SelectorError(`unable to parse requirement: ${p}`);
    }
  }
  return reqs;
}

export function matchLabels(reqs, labels) {
  const l = labels || {};
  return reqs.every((r) => {
    const has = Object.prototype.hasOwnProperty.call(l, r.key);
    switch (r.op) {
      case '=': return has && l[r.key] === r.values[0];
      case '!=': return !has || l[r.key] !== r.values[0];
      case 'in': return has && r.values.includes(l[r.key]);
      case 'notin': return !has || !r.values.includes(l[r.key]);
      case 'exists': return has;
      case '!exists': return !has;
      default: return false;
    }
  });
}

// As the API server reads them: terms split at commas a backslash does not
// escape, and in a value "\\", "\\," and "\\=" stand for themselves while a
// bare "," or "=" is refused.
function splitUnescaped(text, at) {
  const parts = [];
  let part = '';
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '\\' && i + 1 < text.length) { part += c + text[i + 1]; i += 1; continue; }
    if (c === at) { parts.push(part); part = ''; continue; }
    part += c;
  }
  parts.push(part);
  return parts;
}

function unescapeValue(value) {
  let out = '';
  for (let i = 0; i < value.length; i += 1) {
    const c = value[i];
    if (c === '\\') {
      const next = value[i + 1];
      if (next !== '\\' && next !== ',' && next !== '=') throw new SelectorError(`invalid field selector: invalid escape sequence: \\${next ?? ''}`);
      out += next;
      i += 1;
    } else if (c === ',' || c === '=') {
      throw new SelectorError(`invalid field selector: unescaped character in value: ${c}`);
    } else out += c;
  }
  return out;
}

export function parseFieldSelector(text) {
  const reqs = [];
  if (!text) return reqs;
  for (const raw of splitUnescaped(text, ',')) {
    const p = raw.trim();
    if (!p) continue;
    const m = /^([^!=\\]+)(==|=|!=)(.*)$/.exec(p);
    if (!m) throw new SelectorError(`invalid selector: '${p}'; can't understand '${p}'`);
    reqs.push({ path: m[1].trim(), op: m[2] === '!=' ? '!=' : '=', value: unescapeValue(m[3].trim()) });
  }
  return reqs;
}

function fieldValue(obj, path) {
  let v = obj;
  for (const seg of path.split('.')) {
    if (v === null || typeof v !== 'object') return undefined;
    v = v[seg];
  }
  if (v === undefined || v === null) return '';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

export function matchFields(reqs, obj) {
  return reqs.every((r) => {
    const v = fieldValue(obj, r.path);
    return r.op === '=' ? v === r.value : v !== r.value;
  });
}

// A label selector object ({matchLabels, matchExpressions}) as requirements.
export function selectorFromObject(sel) {
  const reqs = [];
  if (!sel) return reqs;
  for (const [k, v] of Object.entries(sel.matchLabels || {})) reqs.push({ key: k, op: '=', values: [v] });
  for (const e of sel.matchExpressions || []) {
    const op = { In: 'in', NotIn: 'notin', Exists: 'exists', DoesNotExist: '!exists' }[e.operator];
    if (op) reqs.push({ key: e.key, op, values: e.values || [] });
  }
  return reqs;
}
