// "Updates": the application's version and platform, and the updater's check, download and install.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '@/desktop';
import type { DownloadProgress, UpdateRecord } from '@/desktop/updater';
import { openExternalUrl } from '@/service';
import { CHANGELOG_URL, DOWNLOADS_URL } from '@/shared/addresses';
import { Button } from '@/ui/dialog';
import { Card, ScreenHeading } from './controls';

export type UpdateState = 'idle' | 'checking' | 'available' | 'not-available' | 'downloading' | 'success' | 'installing' | 'error';

type Updater = typeof import('@/desktop/updater');
const loadUpdater = () => import('@/desktop/updater');
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));
const open = (url: string) => void openExternalUrl(url).catch((e: unknown) => console.error('Failed to open link:', e));

export function UpdatesScreen() {
  const [version, setVersion] = useState('1.0.0');
  const [platform, setPlatform] = useState('unknown');
  const [state, setState] = useState<UpdateState>('idle');
  const [update, setUpdate] = useState<UpdateRecord | null>(null);
  const [error, setError] = useState('');
  const [lastChecked, setLastChecked] = useState<Date | null>(null);
  const [percent, setPercent] = useState(0);
  const [unavailable, setUnavailable] = useState(false);
  const updater = useRef<Updater | null>(null);

  const load = useCallback(async (): Promise<Updater | null> => {
    if (updater.current) return updater.current;
    try {
      updater.current = await loadUpdater();
      return updater.current;
    } catch {
      setUnavailable(true);
      return null;
    }
  }, []);

  const check = useCallback(async () => {
    const u = await load();
    if (!u) return;
    setState('checking');
    try {
      const found = await u.checkForUpdate();
      setLastChecked(new Date());
      setUpdate(found);
      setState(found ? 'available' : 'not-available');
    } catch (e) {
      setError(`Failed to check for updates: ${message(e)}`);
      setState('error');
    }
  }, [load]);

  useEffect(() => {
    invoke<string>('plugin:app|version')
      .then((v) => setVersion(String(v)))
      .catch(() => undefined);
    invoke<string>('plugin:os|platform')
      .then((p) => setPlatform(String(p)))
      .catch(() => undefined);
    const timer = setTimeout(() => void check(), 1000);
    return () => clearTimeout(timer);
  }, [check]);

  const downloadIt = async () => {
    const u = await load();
    if (!u || !update) return;
    setState('downloading');
    setPercent(0);
    let progress: DownloadProgress = u.NO_PROGRESS;
    try {
      await u.download(update, (event) => {
        progress = u.applyDownloadEvent(progress, event);
        setPercent(progress.percent);
      });
      setState('success');
    } catch (e) {
      setError(`Failed to download update: ${message(e)}`);
      setState('error');
    }
  };

  const installIt = async () => {
    const u = await load();
    if (!u || !update) return;
    setState('installing');
    try {
      await u.install(update);
      await u.relaunch();
    } catch (e) {
      setError(`Failed to install update: ${message(e)}`);
      setState('error');
    }
  };

  const checked = lastChecked ? lastChecked.toLocaleString() : '';
  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      <ScreenHeading title="Updates" description="Manage application updates" />
      <Card title="About Zephranox" description="System information">
        <dl className="grid grid-cols-2 gap-y-1 text-sm">
          <dt className="text-muted-foreground">Version</dt>
          <dd data-testid="app-version">v{version}</dd>
          <dt className="text-muted-foreground">Platform</dt>
          <dd>{platform}</dd>
          <dt className="text-muted-foreground">Release Channel</dt>
          <dd>Stable</dd>
        </dl>
        <Button onClick={() => open(CHANGELOG_URL)}>View Changelog</Button>
      </Card>
      <Card title="Updates" description="Check and install application updates" testId="update-card">
        {unavailable ? (
          <p className="text-sm">Update functionality not available in this environment</p>
        ) : (
          <UpdateBody
            state={state}
            update={update}
            version={version}
            platform={platform}
            checked={checked}
            error={error}
            percent={percent}
            onCheck={() => void check()}
            onDownload={() => void downloadIt()}
            onInstall={() => void installIt()}
          />
        )}
      </Card>
    </div>
  );
}

function UpdateBody(p: {
  state: UpdateState;
  update: UpdateRecord | null;
  version: string;
  platform: string;
  checked: string;
  error: string;
  percent: number;
  onCheck(): void;
  onDownload(): void;
  onInstall(): void;
}) {
  switch (p.state) {
    case 'checking':
      return (
        <div className="text-sm">
          <p className="font-medium">Checking for updates...</p>
          <p className="text-muted-foreground">{`We're checking if there's a new version available for your ${p.platform} system.`}</p>
        </div>
      );
    case 'available':
      return (
        <div className="space-y-2 text-sm">
          <p className="font-medium">{`Update available: v${p.update?.version ?? ''}`}</p>
          {p.update?.body && (
            <div>
              <p className="font-medium">Release Notes:</p>
              <p className="whitespace-pre-wrap text-muted-foreground">{p.update.body}</p>
            </div>
          )}
          <Button variant="primary" onClick={p.onDownload}>
            Download & Install
          </Button>
        </div>
      );
    case 'downloading':
      return (
        <div className="space-y-2 text-sm">
          <p className="font-medium">Downloading update...</p>
          <div className="flex justify-between">
            <span>Progress</span>
            <span data-testid="update-percent">{`${p.percent}%`}</span>
          </div>
          <div className="h-2 overflow-hidden rounded bg-muted" role="progressbar" aria-valuenow={p.percent} aria-valuemin={0} aria-valuemax={100}>
            <div className="h-full bg-primary" style={{ width: `${p.percent}%` }} />
          </div>
          <p className="text-muted-foreground">Please don't close the application during the update process.</p>
        </div>
      );
    case 'success':
      return (
        <div className="space-y-2 text-sm">
          <p className="font-medium">Update downloaded successfully</p>
          <p className="text-muted-foreground">The update has been downloaded and is ready to install. The application will restart after installation.</p>
          <Button variant="primary" onClick={p.onInstall}>
            Install Now
          </Button>
        </div>
      );
    case 'installing':
      return (
        <div className="space-y-2 text-sm">
          <p className="font-medium">Installing update...</p>
          <p className="text-muted-foreground">Almost there! The application will restart automatically when installation is complete.</p>
          <Button variant="primary" disabled>
            Installing...
          </Button>
        </div>
      );
    case 'not-available':
      return (
        <div className="space-y-2 text-sm">
          <p className="font-medium">You're up to date!</p>
          <p className="text-muted-foreground">
            {`You're running the latest version (v${p.version}) of Zephranox.`}
            {p.checked && ` Last checked: ${p.checked}`}
          </p>
          <Button onClick={p.onCheck}>Check Again</Button>
        </div>
      );
    case 'error':
      return (
        <div className="space-y-2 text-sm">
          <p className="font-medium">Update failed</p>
          <p className="text-destructive">{p.error}</p>
          <p className="text-muted-foreground">
            If automatic installation fails, please install it manually from{' '}
            <button type="button" className="underline" onClick={() => open(DOWNLOADS_URL)}>
              {DOWNLOADS_URL}
            </button>
          </p>
          <Button onClick={p.onCheck}>Try Again</Button>
        </div>
      );
    default:
      return (
        <div className="space-y-2 text-sm">
          <p className="font-medium">Update status</p>
          <p className="text-muted-foreground">{`Current version: v${p.version}`}</p>
          {p.checked && <p className="text-muted-foreground">{`Last checked: ${p.checked}`}</p>}
          <Button onClick={p.onCheck}>Check for Updates</Button>
        </div>
      );
  }
}
