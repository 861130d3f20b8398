import { describe, expect, it } from 'vitest';
import { parseAllDocuments } from 'yaml';
import { redactLines, redactSecrets, redactSecretText, redactSelection } from './resource-context';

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

describe('a selection', () => {
  const text = `kind: ConfigMap\ndata:\n  colour: blue\n---\nkind: Secret\nmetadata:\n  name: db\ndata:\n  password: ${SECRET}\n  pem: |\n    -----BEGIN-----\n    abc\n`;
  const select = (t: string, part: string) => redactSelection(t, t.indexOf(part), t.indexOf(part) + part.length);

  it.each([
    ['outside every Secret: as it is', text, 'data:\n  colour: blue', { ok: true, text: 'data:\n  colour: blue' }],
    ['inside a Secret: line by line', text, `  password: ${SECRET}\n  pem: |\n    -----BEGIN-----\n    abc`, { ok: true, text: '  password: <redacted>\n  pem: |\n    <redacted>\n    <redacted>' }],
    ['the whole Secret', text, text.slice(text.indexOf('kind: Secret')), { ok: true, text: 'kind: Secret\nmetadata:\n  name: <redacted>\ndata:\n  password: <redacted>\n  pem: |\n    <redacted>\n    <redacted>\n' }],
    ['a copy of a value outside the Secret', `kind: ConfigMap\ndata: {copy: "${SECRET}"}\n---\nkind: Secret\ndata: {password: ${SECRET}}\n`, `copy: "${SECRET}"`, { ok: true, text: 'copy: "<redacted>"' }],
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
