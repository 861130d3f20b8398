// @vitest-environment node
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath, URL } from 'node:url';
import { describe, expect, it } from 'vitest';
import { ORCHESTRATOR_BASE_URL } from '@/orchestrator/client';
import { ORCHESTRATOR_HEALTH_URL, ORCHESTRATOR_USER_URL, SERVICE_PING_URL } from '@/splash/splash-screen';
import { SERVICE_BASE_URL, SERVICE_SOCKET_BASE_URL } from './config';

const SRC = fileURLToPath(new URL('..', import.meta.url));
const CAPABILITIES = fileURLToPath(new URL('../../../desktop/capabilities', import.meta.url));

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

// The application checks who listens on 127.0.0.1 before the page may talk there; a name such as
// "localhost" may resolve to the other family, where a program of another account may listen.
describe('the address of the companions', () => {
  it('is 127.0.0.1 for every base the page builds', () => {
    for (const url of [SERVICE_BASE_URL, SERVICE_SOCKET_BASE_URL, ORCHESTRATOR_BASE_URL, SERVICE_PING_URL, ORCHESTRATOR_HEALTH_URL, ORCHESTRATOR_USER_URL]) {
      expect(new URL(url).host, url).toMatch(/^127\.0\.0\.1:468[89]$/);
    }
  });

  it('is never named otherwise in the page or in what the application lets it reach', () => {
    const named = [...files(SRC).filter((f) => /\.(ts|tsx)$/.test(f) && !/\.test\.tsx?$/.test(f)), ...files(CAPABILITIES)]
      .flatMap((f) => readFileSync(f, 'utf8').split('\n').map((line, i) => [`${relative(SRC, f)}:${i + 1}`, line] as const))
      .filter(([, line]) => /(localhost|\[::1\]|::1):468[89]\b/.test(line))
      .map(([where]) => where);
    expect(named).toEqual([]);
  });
});
