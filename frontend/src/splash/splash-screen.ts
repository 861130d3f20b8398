// The splash page's start sequence: three checks one after another, then the
// hand-over to the main window. Whatever the checks give, the hand-over comes.
//
// Each pause lasts its full time at most, and ends sooner once the desktop application says
// that its purpose is met: the companions are up (or gone) before the first check, the
// companion a check probes has come up (or is gone) before its next try, "main" has loaded
// before the hand-over. Outside the desktop application every pause lasts its full time.

export interface SplashView {
  setStatus(text: string): void;
  setProgress(percent: number): void;
}

export interface SplashDeps {
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  // The desktop command function, or undefined outside the desktop application.
  desktopInvoke: () => ((command: string, args?: Record<string, unknown>) => Promise<unknown>) | undefined;
  view: SplashView;
  sleep?: (ms: number) => Promise<void>;
  log?: Pick<Console, 'log' | 'error'>;
}

export const SERVICE_PING_URL = 'http://127.0.0.1:4688/ping';
export const ORCHESTRATOR_HEALTH_URL = 'http://127.0.0.1:4689/health';
export const ORCHESTRATOR_USER_URL = 'http://127.0.0.1:4689/orchestrator/api/auth/user';
export const REQUEST_TIMEOUT_MS = 5000;

type CheckName = 'operator' | 'orchestrator' | 'auth';

// What ends a pause before its time (the desktop command `splash_wait` knows): every companion
// up or gone; "main" loaded; the named companion coming up or gone.
export type PauseEnd = 'companions' | 'main' | 'operator' | 'orchestrator';

// The companion that each check probes.
const PROBED: Record<CheckName, PauseEnd> = { operator: 'operator', orchestrator: 'orchestrator', auth: 'orchestrator' };

// How long the result of the checks shows, whatever it is, so that a missing orchestrator
// never makes the start longer than a present one does.
export const RESULT_MS = 1000;

function defaultSleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function isSuccess(status: number): boolean {
  return status >= 200 && status < 300;
}

export class SplashScreen {
  readonly checks: Record<CheckName, boolean> = { operator: false, orchestrator: false, auth: false };
  readonly maxRetries = 3;
  readonly retryDelay = 3000;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly log: Pick<Console, 'log' | 'error'>;

  constructor(private readonly deps: SplashDeps) {
    this.sleep = deps.sleep ?? defaultSleep;
    this.log = deps.log ?? console;
  }

  async start(): Promise<void> {
    const { view } = this.deps;
    this.log.log('Initializing splashscreen...');
    this.show('Starting Zephranox...', 10);
    await this.pause(4000, 'companions');

    this.show('Checking proxy server...', 30);
    await this.check('operator', 'Checking proxy server...', async (signal) => {
      const response = await this.deps.fetch(SERVICE_PING_URL, { method: 'GET', signal });
      return isSuccess(response.status);
    });

    this.show('Checking session...', 50);
    await this.check('orchestrator', 'Checking session...', async (signal) => {
      const response = await this.deps.fetch(ORCHESTRATOR_HEALTH_URL, {
        method: 'GET',
        headers: { Accept: 'application/json' },
        signal,
      });
      if (!isSuccess(response.status)) return false;
      const body: unknown = JSON.parse(await response.text());
      return typeof body === 'object' && body !== null && (body as { status?: unknown }).status === 'healthy';
    });

    this.show('Verifing status...', 80);
    await this.check('auth', 'Checking authentication...', async (signal) => {
      const response = await this.deps.fetch(ORCHESTRATOR_USER_URL, {
        method: 'GET',
        headers: { Accept: 'application/json' },
        signal,
      });
      return isSuccess(response.status);
    });

    if (this.checks.operator && this.checks.orchestrator && this.checks.auth) {
      this.show('All systems ready!', 100);
    } else {
      this.show('Service initialization completed.', 100);
    }
    await this.sleep(RESULT_MS);

    view.setStatus('Loading application...');
    await this.handOver();
  }

  // Waits `ms`, or less once the desktop application answers that `until` holds. A desktop
  // that cannot tell (an error) leaves the full time.
  private pause(ms: number, until: PauseEnd): Promise<void> {
    const invoke = this.deps.desktopInvoke();
    if (!invoke) return this.sleep(ms);
    return new Promise<void>((resolve) => {
      void this.sleep(ms).then(resolve);
      invoke('splash_wait', { until, ms }).then(() => resolve(), () => {});
    });
  }

  private show(text: string, percent: number): void {
    this.deps.view.setStatus(text);
    this.deps.view.setProgress(percent);
  }

  // One try, bounded by the time-out even when the request ignores its signal.
  private async attempt(run: (signal: AbortSignal) => Promise<boolean>): Promise<boolean> {
    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timedOut = new Promise<boolean>((resolve) => {
      timer = setTimeout(() => {
        controller.abort();
        resolve(false);
      }, REQUEST_TIMEOUT_MS);
    });
    try {
      return await Promise.race([run(controller.signal).catch(() => false), timedOut]);
    } finally {
      clearTimeout(timer);
    }
  }

  private async check(name: CheckName, retryBase: string, run: (signal: AbortSignal) => Promise<boolean>) {
    let tries = 0;
    while (tries < this.maxRetries) {
      if (await this.attempt(run)) {
        this.checks[name] = true;
        return;
      }
      tries += 1;
      if (tries < this.maxRetries) {
        this.deps.view.setStatus(`${retryBase} (${tries}/${this.maxRetries})`);
        await this.pause(this.retryDelay, PROBED[name]);
      }
    }
  }

  private async handOver(): Promise<void> {
    this.log.log('Waiting for the application page to initialize...');
    await this.pause(3000, 'main');
    const invoke = this.deps.desktopInvoke();
    if (!invoke) {
      await this.sleep(2000);
      return;
    }
    this.log.log('Completing initialization...');
    try {
      await invoke('complete_initialization');
    } catch (error) {
      this.log.error('Failed to complete initialization:', error);
      await this.sleep(2000);
    }
  }
}
