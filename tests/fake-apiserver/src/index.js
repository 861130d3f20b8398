// In-process use (node tests, browser-test set-up): const fake = await createFake({...}).
export { createFake, Fake, DEFAULTS } from './server.js';
export { ensurePki, tlsOptions } from '../../support/pki.mjs';
export { kubeconfig } from './kubeconfig.js';
