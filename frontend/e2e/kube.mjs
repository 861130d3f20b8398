// The flows' judges: the real kubectl against the stack's fake API server, and
// the fake's own request log and seed endpoint.
import { execFile } from 'node:child_process';
import { join } from 'node:path';

export function kubectl(stack, ...args) {
  return new Promise((resolve) => {
    const child = execFile(
      'kubectl',
      [`--kubeconfig=${join(stack.home, '.kube', 'config')}`, `--cache-dir=${join(stack.home, '.kube', 'cache')}`, ...args],
      { env: { PATH: process.env.PATH, HOME: stack.home }, timeout: 30_000 },
      (error, stdout, stderr) => resolve({ code: error ? (typeof error.code === 'number' ? error.code : -1) : 0, stdout, stderr }),
    );
    child.stdin.end();
  });
}

export async function kubectlOk(stack, ...args) {
  const result = await kubectl(stack, ...args);
  if (result.code !== 0) throw new Error(`kubectl ${args.join(' ')}: ${result.stderr}`);
  return result.stdout;
}

export async function kubectlJson(stack, ...args) {
  return JSON.parse(await kubectlOk(stack, ...args, '-o', 'json'));
}

export async function seed(stack, yaml) {
  const response = await fetch(`${stack.apiserver.url}/__fake/seed`, { method: 'POST', body: yaml });
  if (!response.ok) throw new Error(`seed: ${response.status} ${await response.text()}`);
}

export async function fakeRequests(stack) {
  return (await fetch(`${stack.apiserver.url}/__fake/requests`)).json();
}

export async function clearRequests(stack) {
  await fetch(`${stack.apiserver.url}/__fake/requests`, { method: 'DELETE' });
}

export async function fake(stack, path, body) {
  const response = await fetch(`${stack.apiserver.url}/__fake/${path}`, { method: 'POST', body: JSON.stringify(body ?? {}), headers: { 'Content-Type': 'application/json' } });
  if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
  return response.json();
}

export const WRITES = new Set(['POST', 'PUT', 'PATCH', 'DELETE']);

export async function until(condition, what, ms = 20_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function pod(name, namespace, extra = {}) {
  const labels = extra.labels ? `\n  labels: ${JSON.stringify(extra.labels)}` : '';
  const finalizers = extra.finalizers ? `\n  finalizers: ${JSON.stringify(extra.finalizers)}` : '';
  const owners = extra.owner ? `\n  ownerReferences: [${JSON.stringify(extra.owner)}]` : '';
  return `apiVersion: v1\nkind: Pod\nmetadata:\n  name: ${name}\n  namespace: ${namespace}${labels}${finalizers}${owners}\nspec:\n  containers: [{name: main, image: nginx:1.25}]\n---\n`;
}
