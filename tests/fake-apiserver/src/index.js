// In-process use (node tests, browser-test set-up): const fake = await createFake({...}).
export { createFake, Fake, DEFAULTS } from './server.js';
export { ensurePki, tlsOptions } from './pki.js';
export { kubeconfig } from './kubeconfig.js';
