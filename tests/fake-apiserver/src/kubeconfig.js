// A kubeconfig text pointing at a running fake.
import fs from 'node:fs';

const b64 = (file) => fs.readFileSync(file).toString('base64');

// opts: {url, pki (paths from ensurePki), credentials: none|cert|token|basic, token, user, password, context, namespace, insecure}
export function kubeconfig(opts) {
  const ctx = opts.context || 'fake';
  const cluster = [`    server: ${opts.url}`];
  if (opts.url.startsWith('https:')) {
    if (opts.insecure) cluster.push('    insecure-skip-tls-verify: true');
    else cluster.push(`    certificate-authority-data: ${b64(opts.pki.ca)}`);
  }
  const user = [];
  if (opts.credentials === 'cert') user.push(`    client-certificate-data: ${b64(opts.pki.clientCert)}`, `    client-key-data: ${b64(opts.pki.clientKey)}`);
  if (opts.credentials === 'token') user.push(`    token: ${opts.token}`);
  if (opts.credentials === 'basic') user.push(`    username: ${opts.user}`, `    password: ${opts.password}`);
  return [
    'apiVersion: v1', 'kind: Config', 'preferences: {}',
    'clusters:', `- name: ${ctx}`, '  cluster:', ...cluster,
    'users:', `- name: ${ctx}`, `  user:${user.length ? '' : ' {}'}`, ...user,
    'contexts:', `- name: ${ctx}`, '  context:', `    cluster: ${ctx}`, `    user: ${ctx}`, ...(opts.namespace ? [`    namespace: ${opts.namespace}`] : []),
    `current-context: ${ctx}`, '',
  ].join('\n');
}
