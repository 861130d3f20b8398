import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ORCHESTRATOR_HEALTH_URL, ORCHESTRATOR_USER_URL, type PauseEnd, SERVICE_PING_URL, SplashScreen } from './splash-screen';

type Answer = Response | 'refuse' | 'hang';
type Route = (url: string, init: RequestInit) => Answer;

function json(status: number, body: unknown): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

const allUp: Route = (url) =>
  url === ORCHESTRATOR_HEALTH_URL ? json(200, { status: 'healthy' }) : json(200, { message: 'pong' });

// How the desktop answers `splash_wait` for each purpose: after so many milliseconds, or with
// an error. A purpose left out is never answered, so its pause lasts its full time.
type Pauses = Partial<Record<PauseEnd, number | 'error'>>;

function run(route: Route, opts: { desktop?: boolean; invokeFails?: boolean; pauses?: Pauses } = {}) {
  const t0 = Date.now();
  const timeline: [number, string][] = [];
  const progress: number[] = [];
  const requests: { url: string; init: RequestInit; at: number }[] = [];
  const invoked: number[] = [];
  const pauses: [number, PauseEnd, number][] = [];
  const log = { log: vi.fn(), error: vi.fn() };
  const splash = new SplashScreen({
    fetch: (url, init) => {
      requests.push({ url, init, at: Date.now() - t0 });
      const answer = route(url, init);
      if (answer === 'refuse') return Promise.reject(new Error('Command plugin:cors-fetch|cors_request not allowed by ACL'));
      if (answer === 'hang') return new Promise<Response>(() => {});
      return Promise.resolve(answer);
    },
    desktopInvoke: () =>
      opts.desktop === false
        ? undefined
        : async (command, args) => {
            if (command === 'splash_wait') {
              const { until, ms } = args as { until: PauseEnd; ms: number };
              pauses.push([Date.now() - t0, until, ms]);
              const answer = opts.pauses?.[until];
              if (answer === 'error') throw new Error('unknown command');
              if (answer === undefined) return new Promise(() => {});
              return new Promise((resolve) => setTimeout(() => resolve(true), answer));
            }
            expect(command).toBe('complete_initialization');
            invoked.push(Date.now() - t0);
            if (opts.invokeFails) throw new Error('window main not found');
          },
    view: {
      setStatus: (text) => timeline.push([Date.now() - t0, text]),
      setProgress: (p) => progress.push(p),
    },
    log,
  });
  const finished = splash.start().then(() => Date.now() - t0);
  return { splash, timeline, progress, requests, invoked, pauses, log, finished };
}

async function settle(r: ReturnType<typeof run>) {
  await vi.runAllTimersAsync();
  return r.finished;
}

describe('SplashScreen', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('hands over after about 8 s when every check passes at once', async () => {
    const r = run(allUp);
    await settle(r);
    expect(r.timeline).toEqual([
      [0, 'Starting Zephranox...'],
      [4000, 'Checking proxy server...'],
      [4000, 'Checking session...'],
      [4000, 'Verifing status...'],
      [4000, 'All systems ready!'],
      [5000, 'Loading application...'],
    ]);
    expect(r.progress).toEqual([10, 30, 50, 80, 100]);
    expect(r.invoked).toEqual([8000]);
    expect(r.splash.checks).toEqual({ operator: true, orchestrator: true, auth: true });
    expect(r.requests.map((q) => [q.url, q.init.method, q.init.headers])).toEqual([
      [SERVICE_PING_URL, 'GET', undefined],
      [ORCHESTRATOR_HEALTH_URL, 'GET', { Accept: 'application/json' }],
      [ORCHESTRATOR_USER_URL, 'GET', { Accept: 'application/json' }],
    ]);
    expect(r.log.log).toHaveBeenCalledWith('Initializing splashscreen...');
  });

  // The result shows for 1 s whatever it is, so the refusal timeline ends 1 s sooner than with
  // a 2 s wait after failed checks.
  it('follows the refusal timeline and hands over at 26 s', async () => {
    const r = run(() => 'refuse');
    await settle(r);
    expect(r.timeline).toEqual([
      [0, 'Starting Zephranox...'],
      [4000, 'Checking proxy server...'],
      [4000, 'Checking proxy server... (1/3)'],
      [7000, 'Checking proxy server... (2/3)'],
      [10000, 'Checking session...'],
      [10000, 'Checking session... (1/3)'],
      [13000, 'Checking session... (2/3)'],
      [16000, 'Verifing status...'],
      [16000, 'Checking authentication... (1/3)'],
      [19000, 'Checking authentication... (2/3)'],
      [22000, 'Service initialization completed.'],
      [23000, 'Loading application...'],
    ]);
    expect(r.requests).toHaveLength(9);
    expect(r.invoked).toEqual([26000]);
  });

  it('aborts each try after 5 s and is bounded at 71 s when nothing answers', async () => {
    const r = run(() => 'hang');
    await settle(r);
    expect(r.invoked).toEqual([71000]);
    expect(r.requests.every((q) => q.init.signal?.aborted)).toBe(true);
    expect(r.requests.map((q) => q.at)).toEqual([4000, 12000, 20000, 25000, 33000, 41000, 46000, 54000, 62000]);
  });

  it.each<[string, Route]>([
    ['a health status other than "healthy"', (u) => (u === ORCHESTRATOR_HEALTH_URL ? json(200, { status: 'starting' }) : allUp(u, {}))],
    ['a health body that is not JSON', (u) => (u === ORCHESTRATOR_HEALTH_URL ? json(200, 'ok') : allUp(u, {}))],
    ['a user route answering 401', (u) => (u === ORCHESTRATOR_USER_URL ? json(401, {}) : allUp(u, {}))],
    ['a service answering 503', (u) => (u === SERVICE_PING_URL ? json(503, {}) : allUp(u, {}))],
  ])('retries after 3 s and ends "completed" on %s', async (_name, route) => {
    const r = run(route);
    await settle(r);
    expect(r.requests).toHaveLength(5);
    const texts = r.timeline.map(([, t]) => t);
    expect(texts).toContain('Service initialization completed.');
    expect(texts).not.toContain('All systems ready!');
    expect(r.invoked).toHaveLength(1);
  });

  it('passes the user check on any 2xx without reading the body', async () => {
    const r = run((u) => (u === ORCHESTRATOR_USER_URL ? new Response('<html>not json</html>', { status: 202 }) : allUp(u, {})));
    await settle(r);
    expect(r.splash.checks.auth).toBe(true);
  });

  it('passes a check that succeeds on its last try', async () => {
    let pings = 0;
    const r = run((u, init) => (u === SERVICE_PING_URL && ++pings < 3 ? 'refuse' : allUp(u, init)));
    await settle(r);
    expect(r.splash.checks.operator).toBe(true);
    expect(r.timeline.map(([, t]) => t)).toContain('All systems ready!');
  });

  it('ends without handing over outside the desktop application', async () => {
    const r = run(allUp, { desktop: false });
    const end = await settle(r);
    expect(r.invoked).toEqual([]);
    expect(end).toBe(5000 + 3000 + 2000);
  });

  it('logs a failed hand-over and waits 2 s, invoking once', async () => {
    const r = run(allUp, { invokeFails: true });
    const end = await settle(r);
    expect(r.invoked).toEqual([8000]);
    expect(r.log.error).toHaveBeenCalledWith('Failed to complete initialization:', expect.any(Error));
    expect(end).toBe(10000);
  });

  it('ends each pause as soon as the desktop says its purpose is met, in the same steps', async () => {
    const r = run(allUp, { pauses: { companions: 100, main: 300 } });
    await settle(r);
    expect(r.timeline).toEqual([
      [0, 'Starting Zephranox...'],
      [100, 'Checking proxy server...'],
      [100, 'Checking session...'],
      [100, 'Verifing status...'],
      [100, 'All systems ready!'],
      [1100, 'Loading application...'],
    ]);
    expect(r.progress).toEqual([10, 30, 50, 80, 100]);
    expect(r.pauses).toEqual([
      [0, 'companions', 4000],
      [1100, 'main', 3000],
    ]);
    expect(r.invoked).toEqual([1400]);
    expect(r.log.log).toHaveBeenCalledWith('Waiting for the application page to initialize...');
  });

  it('with the orchestrator gone, its retry pauses end at once and the start is no longer', async () => {
    const gone: Pauses = { companions: 0, operator: 0, orchestrator: 0, main: 0 };
    const up = run(allUp, { pauses: gone });
    await settle(up);
    const r = run((u, init) => (u === SERVICE_PING_URL ? allUp(u, init) : 'refuse'), { pauses: gone });
    await settle(r);
    expect(r.timeline.map(([, t]) => t)).toEqual([
      'Starting Zephranox...',
      'Checking proxy server...',
      'Checking session...',
      'Checking session... (1/3)',
      'Checking session... (2/3)',
      'Verifing status...',
      'Checking authentication... (1/3)',
      'Checking authentication... (2/3)',
      'Service initialization completed.',
      'Loading application...',
    ]);
    expect(r.requests).toHaveLength(7);
    expect(r.pauses.map(([, until, ms]) => [until, ms])).toEqual([
      ['companions', 4000],
      ['orchestrator', 3000],
      ['orchestrator', 3000],
      ['orchestrator', 3000],
      ['orchestrator', 3000],
      ['main', 3000],
    ]);
    expect(r.splash.checks).toEqual({ operator: true, orchestrator: false, auth: false });
    expect(r.invoked).toEqual(up.invoked);
  });

  it('keeps the full pause when the desktop cannot tell or answers late', async () => {
    const r = run(allUp, { pauses: { companions: 'error', main: 5000 } });
    await settle(r);
    expect(r.timeline[1]).toEqual([4000, 'Checking proxy server...']);
    expect(r.invoked).toEqual([8000]);
  });

  it('pauses a failed service check until the service comes up', async () => {
    let pings = 0;
    const r = run((u, init) => (u === SERVICE_PING_URL && ++pings < 2 ? 'refuse' : allUp(u, init)), {
      pauses: { companions: 0, operator: 250, main: 0 },
    });
    await settle(r);
    expect(r.pauses.slice(0, 2)).toEqual([
      [0, 'companions', 4000],
      [0, 'operator', 3000],
    ]);
    expect(r.requests.map((q) => [q.url, q.at]).slice(0, 2)).toEqual([
      [SERVICE_PING_URL, 0],
      [SERVICE_PING_URL, 250],
    ]);
    expect(r.splash.checks.operator).toBe(true);
  });
});
