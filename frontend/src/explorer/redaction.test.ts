import { describe, expect, it } from 'vitest';
import { parseAllDocuments } from 'yaml';
import { redactFreeText, redactLines, redactSecrets, redactSecretText, redactSelection, UNREAD_TEXT } from './resource-context';
import { codeBlockContext, terminalContext } from '@/assistant/attachments';

const SECRET = 'c2VjcmV0'; // "secret"
const LAST = 'kubectl.kubernetes.io/last-applied-configuration';

// Every scalar of a text's documents, to check that no Secret value is left anywhere.
function scalars(text: string): string[] {
  return JSON.stringify(parseAllDocuments(text).map((d) => d.toJS())).match(/"[^"]*"/g) ?? [];
}

describe('Secrets in a manifest', () => {
  it.each([
    ['a List, as JSON on one line', `{"apiVersion":"v1","kind":"List","items":[{"apiVersion":"v1","kind":"Secret","metadata":{"name":"x"},"data":{"password":"${SECRET}"}}]}`],
    ['a SecretList, whose items carry no kind', `apiVersion: v1\nkind: SecretList\nitems:\n- metadata: {name: x}\n  data:\n    password: ${SECRET}\n`],
    ['a List in a List', `kind: List\nitems:\n- kind: List\n  items:\n  - kind: Secret\n    stringData: {password: "${SECRET}"}\n`],
    ['the second of several documents', `kind: ConfigMap\ndata: {a: b}\n---\nkind: Secret\ndata:\n  password: '${SECRET}'\n  key: |\n    ${SECRET}\n    ${SECRET}\n`],
    ['the last-applied copy', `kind: Secret\nmetadata:\n  name: x\n  annotations:\n    ${LAST}: '{"data":{"password":"${SECRET}"}}'\ndata: {}\n`],
    ['data that is not a map', `kind: Secret\ndata: ${SECRET}\n`],
    ['a value an alias elsewhere names', `kind: List\nitems:\n- kind: Secret\n  data: &pw {a: ${SECRET}}\n- kind: ConfigMap\n  data: *pw\n`],
    ['a merge key whose anchor stands before the Secret', `kind: List\nitems:\n- kind: ConfigMap\n  data: &base\n    password: ${SECRET}\n- kind: Secret\n  stringData:\n    <<: *base\n    user: admin\n`],
    ['a value taken through an alias from outside', `kind: List\nitems:\n- kind: ConfigMap\n  data:\n    pw: &pw "${SECRET}"\n- kind: Secret\n  stringData:\n    password: *pw\n`],
    ['the whole data map taken through an alias', `kind: List\nitems:\n- kind: ConfigMap\n  data: &d {password: ${SECRET}}\n- kind: Secret\n  data: *d\n`],
    ['a chain of anchors under a list of merge keys', `kind: List\nitems:\n- kind: ConfigMap\n  data: &m {p: &a ${SECRET}, q: x}\n- kind: ConfigMap\n  data: &n {r: *a}\n- kind: Secret\n  stringData:\n    <<: [*m, *n]\n`],
  ])('%s: no value is left, and the text still reads', (_, text) => {
    const out = redactSecretText(text);
    expect(out.ok).toBe(true);
    if (!out.ok) return;
    expect(out.text).not.toContain(SECRET);
    expect(scalars(out.text).some((s) => s.includes(SECRET))).toBe(false);
    expect(out.text).toContain('<redacted>');
    expect(parseAllDocuments(out.text).every((d) => d.errors.length === 0)).toBe(true);
  });

  it('keeps the keys a merge key brings into a Secret, as kubectl would merge them', () => {
    const out = redactSecretText(`kind: List\nitems:\n- kind: ConfigMap\n  data: &base {password: ${SECRET}, user: admin}\n- kind: Secret\n  stringData:\n    <<: *base\n`);
    expect(out.ok).toBe(true);
    if (!out.ok) return;
    const merged = parseAllDocuments(out.text, { merge: true })[0]!.toJS() as { items: { stringData?: unknown; data?: unknown }[] };
    expect(merged.items[1]!.stringData).toEqual({ password: '<redacted>', user: '<redacted>' });
    expect(merged.items[0]!.data).toEqual({ password: '<redacted>', user: '<redacted>' });
  });

  it('leaves every other text as written, and keeps the names of redacted members', () => {
    const plain = 'kind: ConfigMap # notes\ndata: {a: b}\n---\nkind: Deployment\n';
    expect(redactSecretText(plain)).toEqual({ ok: true, text: plain });
    const out = redactSecretText(`kind: Secret\nmetadata: {name: x}\ndata:\n  password: ${SECRET}\n  user: YWRtaW4=\n`);
    expect(out).toEqual({ ok: true, text: 'kind: Secret\nmetadata: {name: x}\ndata:\n  password: <redacted>\n  user: <redacted>\n' });
  });

  it('sends nothing for a text with a YAML error anywhere, and says why', () => {
    const out = redactSecretText(`kind: Secret\ndata:\n  password: ${SECRET}\n---\nkind: ConfigMap\ndata: [\n`);
    expect(out.ok).toBe(false);
    if (!out.ok) expect(out.reason).toMatch(/^The manifest was not sent: it is not valid YAML \(.+\), so the Secret values in it cannot be found and redacted\.$/);
  });

  it('redacts an object at any depth and its last-applied copy, and leaves other kinds alone', () => {
    const list = {
      kind: 'List',
      items: [
        { kind: 'Secret', metadata: { name: 'x', annotations: { [LAST]: SECRET, keep: 'me' } }, data: { password: SECRET }, stringData: { token: SECRET } },
        { kind: 'SecretList', items: [{ data: { password: SECRET } }] },
        { kind: 'ConfigMap', data: { password: 'visible' } },
      ],
    };
    const out = redactSecrets(list);
    expect(JSON.stringify(out)).not.toContain(SECRET);
    expect(out.items[0]).toMatchObject({ metadata: { annotations: { [LAST]: '<redacted>', keep: 'me' } }, data: { password: '<redacted>' }, stringData: { token: '<redacted>' } });
    expect(out.items[2]).toEqual({ kind: 'ConfigMap', data: { password: 'visible' } });
    // An object read as a Secret counts as one without a kind.
    expect(redactSecrets({ data: { a: SECRET } }, true)).toEqual({ data: { a: '<redacted>' } });
  });
});

// The spellings a YAML reader resolves to a Secret's values: merge keys at any level, merges of
// merges, a kind taken through a merge or an alias, names in any case or quoted, tags, flow and
// JSON documents, escapes, directives, and a manifest held in a string.
const HIDDEN = 'aHVudGVyMg=='; // "hunter2"
export const SPELLINGS: [string, string][] = [
  ['a merge key at the Secret level', `kind: List\nitems:\n- &cm {kind: ConfigMap, data: {password: ${HIDDEN}}}\n- {<<: *cm, kind: Secret}\n`],
  ['a merge key at the Secret level, in block style', `kind: List\nitems:\n- &cm\n  kind: ConfigMap\n  data:\n    password: ${HIDDEN}\n- <<: *cm\n  kind: Secret\n`],
  ['a merge of merges', `kind: List\nitems:\n- &a {data: {p: ${HIDDEN}}}\n- &b {stringData: {q: x}}\n- {<<: [*a, *b], kind: Secret}\n`],
  ['a merge in a merge', `kind: List\nitems:\n- &inner {password: ${HIDDEN}}\n- &outer {<<: *inner, user: x}\n- {kind: Secret, data: {<<: *outer}}\n`],
  ['the kind taken through a merge key', `kind: List\nitems:\n- &base {kind: Secret, type: Opaque}\n- {<<: *base, data: {p: ${HIDDEN}}}\n`],
  ['the kind taken through an alias', `kind: List\nitems:\n- {kind: ConfigMap, metadata: {name: &k Secret}}\n- {kind: *k, data: {p: ${HIDDEN}}}\n`],
  ['quoted names', `"kind": 'Secret'\n"data": {"password": ${HIDDEN}}\n`],
  ['names in other cases', `Kind: secret\nStringData:\n  password: ${HIDDEN}\n`],
  ['names in capitals', `KIND: SECRET\nDATA: {password: ${HIDDEN}}\n`],
  ['tags', `kind: !!str Secret\ndata: !!map\n  password: !!binary ${HIDDEN}\n`],
  ['an explicit key', `kind: Secret\n? data\n: password: ${HIDDEN}\n`],
  ['a whole document in flow style', `{kind: Secret, data: {password: ${HIDDEN}}}`],
  ['a JSON document among YAML ones', `kind: ConfigMap\n---\n{"kind": "Secret", "stringData": {"password": "${HIDDEN}"}}\n...\n`],
  ['an escaped value', `kind: Secret\ndata:\n  password: "aHVud\\x47VyMg=="\n`],
  ['a folded block', `kind: Secret\nstringData:\n  password: >-\n    ${HIDDEN}\n`],
  ['a YAML 1.1 directive', `%YAML 1.1\n---\nkind: Secret\ndata:\n  password: ${HIDDEN}\n`],
  ['a Secret nested in another object', `kind: ConfigMap\nnested:\n  deeper:\n    kind: Secret\n    data: {password: ${HIDDEN}}\n`],
  ['a Secret manifest held as JSON in a string', `kind: ConfigMap\ndata:\n  secret.json: '{"kind":"Secret","data":{"password":"${HIDDEN}"}}'\n`],
  ['the names taken through aliases', `kind: List\nitems:\n- {a: &k kind, b: &d data}\n- {*k : Secret, *d : {password: ${HIDDEN}}}\n`],
  ['a Secret inside a config map under a tag of its own', `kind: ConfigMap\ndata: !!omap\n- nested: {kind: Secret, data: {password: ${HIDDEN}}}\n`],
  ['a Secret manifest in a string that does not read', `kind: ConfigMap\ndata:\n  s.yaml: "kind: Secret\\ndata:\\n  password: ${HIDDEN}\\n  q: [x"\n`],
  ['a Secret manifest in a string with a repeated name', `kind: ConfigMap\ndata:\n  s.yaml: "kind: Secret\\ndata: {password: ${HIDDEN}, password: x}"\n`],
  ['the value as a name elsewhere, beside a comment', `kind: List\nitems:\n- kind: Secret # c\n  data: {password: ${HIDDEN}}\n- kind: ConfigMap\n  data: {${HIDDEN}: v}\n`],
  ['the value within a longer text elsewhere', `kind: List\nitems:\n- {kind: Secret, data: {password: ${HIDDEN}}}\n- {kind: ConfigMap, data: {url: "https://u:${HIDDEN}@db"}}\n`],
  ['the Secret anchored and named elsewhere', `kind: List\nitems:\n- &s {kind: Secret, data: {password: ${HIDDEN}}}\n- {kind: ConfigMap, copy: *s}\n`],
];

// Every scalar of a text as readers resolve it, with merge keys expanded or not.
function resolved(text: string): string {
  return [true, false].map((merge) => JSON.stringify(parseAllDocuments(text, { merge }).map((d) => d.toJS()))).join('\n');
}

describe('Secrets in every YAML spelling', () => {
  it.each(SPELLINGS)('%s: no reader finds the value in what leaves', (_, text) => {
    expect(text + resolved(text)).toMatch(/aHVudGVyMg==|hunter2/);
    const out = redactSecretText(text);
    expect(out.ok).toBe(true);
    if (!out.ok) return;
    expect(out.text).not.toMatch(/aHVudGVyMg==|hunter2|aHVud/);
    expect(resolved(out.text)).not.toMatch(/aHVudGVyMg==|hunter2/);
    expect(parseAllDocuments(out.text).every((d) => d.errors.length === 0)).toBe(true);
  });

  it.each(SPELLINGS)('%s: a selection of the value alone does not give it', (_, text) => {
    const start = text.indexOf('password: ') >= 0 ? text.indexOf('password: ') : text.indexOf('p: ');
    const end = text.indexOf('\n', start) < 0 ? text.length : text.indexOf('\n', start);
    const out = redactSelection(text, start, end);
    expect(out.ok ? out.text : '').not.toMatch(/aHVudGVyMg==|hunter2|aHVud/);
  });

  it('redacts an object whose names are in another case, or that holds a Secret manifest in a string', () => {
    expect(redactSecrets({ KIND: 'secret', StringData: { password: HIDDEN } })).toEqual({ KIND: 'secret', StringData: { password: '<redacted>' } });
    const held = { kind: 'ConfigMap', data: { 'secret.yaml': `kind: Secret\ndata: {password: ${HIDDEN}}\n`, plain: 'kind: Deployment' } };
    expect(redactSecrets(held)).toEqual({ kind: 'ConfigMap', data: { 'secret.yaml': '<redacted>', plain: 'kind: Deployment' } });
  });

  it('drops the comments of a Secret, the decoded copy of a value elsewhere, and values a reader takes as dates or numbers', () => {
    const out = redactSecretText(`kind: List\nitems:\n- kind: Secret\n  data:\n    # was: hunter1\n    password: ${HIDDEN}\n- {kind: ConfigMap, data: {copy: hunter2}}\n`);
    expect(out.ok && out.text).not.toMatch(/hunter|aHVud/);
    const dated = redactSecretText('%YAML 1.1\n---\nkind: Secret\nstringData: {since: 2001-12-14, pin: 0o17}\n');
    expect(dated.ok && dated.text).not.toMatch(/2001|0o17/);
  });

  it('takes a string that holds a Secret manifest in Base64, or nested too deep to follow, as a value', () => {
    const manifest = `kind: Secret\ndata:\n  password: ${HIDDEN}\n`;
    const deep = [1, 2, 3, 4, 5].reduce((t) => JSON.stringify(t), manifest);
    const text = `kind: ConfigMap\nbinaryData:\n  s.yaml: ${btoa(manifest)}\ndata:\n  deep: ${JSON.stringify(deep)}\n`;
    const out = redactSecretText(text);
    expect(out.ok && out.text).toBe(`kind: ConfigMap\nbinaryData:\n  s.yaml: <redacted>\ndata:\n  deep: "<redacted>"\n`);
    expect(redactSecrets({ kind: 'ConfigMap', binaryData: { s: btoa(manifest) }, data: { s: `kind: Secret\ndata: {password: ${HIDDEN}, q: [x` } })).toEqual({
      kind: 'ConfigMap',
      binaryData: { s: '<redacted>' },
      data: { s: '<redacted>' },
    });
  });

  it('leaves a text with no Secret as written, anchors, merges and comments too', () => {
    const plain = `kind: List # all\nitems:\n- &cm {kind: ConfigMap, data: {a: b}}\n- {<<: *cm, metadata: {name: other}}\n`;
    expect(redactSecretText(plain)).toEqual({ ok: true, text: plain });
  });

  it('does not send a text that does not read, whatever it holds', () => {
    expect(redactSecretText(`kind: Secret\ndata: {password: ${HIDDEN}, password: x}\n`).ok).toBe(false);
    expect(redactSecretText(`kind: Secret\ndata: *nowhere\n`).ok).toBe(false);
  });
});

describe('a selection', () => {
  const text = `kind: ConfigMap\ndata:\n  colour: blue\n---\nkind: Secret\nmetadata:\n  name: db\ndata:\n  password: ${SECRET}\n  pem: |\n    -----BEGIN-----\n    abc\n`;
  const select = (t: string, part: string) => redactSelection(t, t.indexOf(part), t.indexOf(part) + part.length);

  it.each([
    ['outside every Secret: as it is', text, 'data:\n  colour: blue', { ok: true, text: 'data:\n  colour: blue' }],
    ['inside a Secret: line by line', text, `  password: ${SECRET}\n  pem: |\n    -----BEGIN-----\n    abc`, { ok: true, text: '  password: <redacted>\n  pem: |\n    <redacted>\n    <redacted>' }],
    ['the whole Secret', text, text.slice(text.indexOf('kind: Secret')), { ok: true, text: 'kind: Secret\nmetadata:\n  name: <redacted>\ndata:\n  password: <redacted>\n  pem: |\n    <redacted>\n    <redacted>\n' }],
    ['a copy of a value outside the Secret', `kind: ConfigMap\ndata: {copy: "${SECRET}"}\n---\nkind: Secret\ndata: {password: ${SECRET}}\n`, `copy: "${SECRET}"`, { ok: true, text: 'copy: <redacted>' }],
    ['an anchor a Secret merges from', `kind: List\nitems:\n- kind: ConfigMap\n  data: &base\n    password: ${SECRET}\n- kind: Secret\n  stringData: {<<: *base}\n`, `password: ${SECRET}`, { ok: true, text: 'password: <redacted>' }],
    ['a text that does not parse: line by line', `kind: Secret\ndata:\n  password: ${SECRET}\n  bad: [\n`, `  password: ${SECRET}`, { ok: true, text: '  password: <redacted>' }],
  ])('%s', (_, whole, part, expected) => expect(select(whole, part)).toEqual(expected));

  it('is not sent when its lines cannot be told apart, and says why', () => {
    const json = `{"kind":"Secret","data":{"password":"${SECRET}"}}`;
    const out = select(json, json);
    expect(out.ok).toBe(false);
    if (!out.ok) expect(out.reason).toContain('not sent');
    expect(select(text, SECRET.slice(2)).ok).toBe(false);
    expect(redactLines(`password: ${SECRET}\n  wrapped on`).ok).toBe(false);
    expect(redactLines('data: {a: b,\n  c: d}').ok).toBe(false);
    expect(redactLines(`- ${SECRET}\n- name: x\n# a note`)).toEqual({ ok: true, text: '- <redacted>\n- name: <redacted>\n# a note' });
  });
});

describe('a terminal or a code block that leaves', () => {
  const yaml = `apiVersion: v1\ndata:\n  password: ${HIDDEN}\nkind: Secret\nmetadata:\n  name: db\n`;
  const json = JSON.stringify({ apiVersion: 'v1', kind: 'Secret', data: { password: HIDDEN } }, null, 2);
  const table = '$ kubectl --context kind-a get secrets\nNAME   TYPE     DATA   AGE\ndb     Opaque   1      2d\n';
  it.each([
    ['a prompt above a Secret as YAML', `$ kubectl get secret db -o yaml\n${yaml}$ `, UNREAD_TEXT],
    ['a Secret as JSON alone', json, JSON.stringify({ apiVersion: 'v1', kind: 'Secret', data: { password: '<redacted>' } }, null, 2)],
    ['a Secret as YAML alone', yaml, yaml.replace(HIDDEN, '<redacted>')],
    ['a list of Secrets, no values', table, table],
    ['no Secret at all', '$ ls\nsecret.txt\n', '$ ls\nsecret.txt\n'],
    ['prose naming a kind of secret', 'kind: ConfigMap\ndata: {note: this kind of secret is kept elsewhere}\n', 'kind: ConfigMap\ndata: {note: this kind of secret is kept elsewhere}\n'],
  ])('%s', (_, text, sent) => {
    expect(terminalContext('t', text).resourceContent).toBe(sent);
    expect(codeBlockContext('c', text).resourceContent).toBe(sent);
    expect(redactFreeText(text)).toBe(sent);
  });
});
