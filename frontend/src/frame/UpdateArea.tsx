// The status bar's update area: a check 2 s after start, and the install dialog.
import * as Tooltip from '@radix-ui/react-tooltip';
import { useCallback, useEffect, useState } from 'react';
import * as updaterPlugin from '@/desktop/updater';
import { applyDownloadEvent, NO_PROGRESS, type DownloadProgress, type UpdateRecord } from '@/desktop/updater';
import { openExternalUrl } from '@/service';
import { Button, Dialog } from '@/ui/dialog';

export const UPDATE_CHECK_DELAY_MS = 2000;
export { DOWNLOADS_URL } from '../shared/addresses';
import { DOWNLOADS_URL } from '../shared/addresses';

// Loaded with the page: the desktop embeds a fixed set of asset files.
const updater = async () => updaterPlugin;

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function UpdateArea() {
  const [checking, setChecking] = useState(false);
  const [update, setUpdate] = useState<UpdateRecord | null>(null);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);
  const [progress, setProgress] = useState<DownloadProgress>(NO_PROGRESS);

  const check = useCallback(async () => {
    setChecking(true);
    try {
      const found = await (await updater()).checkForUpdate();
      setUpdate(found);
      setCheckError(null);
    } catch (error) {
      console.error('Update check failed:', error);
      setCheckError(`Failed to check for updates: ${messageOf(error)}`);
    } finally {
      setChecking(false);
    }
  }, []);

  useEffect(() => {
    const timer = setTimeout(() => void check(), UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [check]);

  const install = async () => {
    if (!update) return;
    setInstalling(true);
    setInstallError(null);
    setProgress(NO_PROGRESS);
    try {
      const plugin = await updater();
      await plugin.downloadAndInstall(update, (event) => setProgress((state) => applyDownloadEvent(state, event)));
      await plugin.relaunch();
    } catch (error) {
      setInstallError(`Failed to install update: ${messageOf(error)}`);
    } finally {
      setInstalling(false);
    }
  };

  const act = () => (update ? setOpen(true) : void check());
  return (
    <>
      <Tooltip.Provider delayDuration={300}>
        <Tooltip.Root>
          <Tooltip.Trigger asChild>
            <button type="button" onClick={act} className={`inline-flex items-center gap-1 rounded px-1.5 py-0.5 hover:bg-muted ${update ? 'text-amber-500' : ''}`}>
              {checking ? (
                <>
                  <span aria-hidden="true" className="inline-block h-3 w-3 animate-spin rounded-full border border-current border-t-transparent" />
                  Checking...
                </>
              ) : update ? (
                update.version ? `v${update.version} available` : 'Update available'
              ) : (
                <span aria-label="Up to date">✓</span>
              )}
            </button>
          </Tooltip.Trigger>
          <Tooltip.Portal>
            <Tooltip.Content side="top" sideOffset={6} className="z-[60] rounded-md border border-border bg-background px-2 py-1 text-xs text-foreground shadow">
              {update ? 'Install update' : 'Check for updates'}
              {checkError && !update && <span className="block text-red-500">{checkError}</span>}
            </Tooltip.Content>
          </Tooltip.Portal>
        </Tooltip.Root>
      </Tooltip.Provider>
      <Dialog open={open} onOpenChange={setOpen} title="Update Available" description={`A new version of Zephranox is available: v${update?.version ?? ''}`}>
        <div className="space-y-3 text-sm">
          {update?.body && (
            <div>
              <p className="font-semibold">Release Notes:</p>
              <p className="whitespace-pre-wrap text-muted-foreground">{update.body}</p>
            </div>
          )}
          {installing && (
            <div className="space-y-1">
              <div className="flex justify-between">
                <span>Downloading update...</span>
                <span>{`${progress.percent}%`}</span>
              </div>
              <div
                role="progressbar"
                aria-label="Update download"
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={progress.percent}
                className="h-1.5 overflow-hidden rounded-full bg-muted"
              >
                <div className="h-full bg-primary transition-[width]" style={{ width: `${progress.percent}%` }} />
              </div>
            </div>
          )}
          {installError && (
            <div className="space-y-1">
              <p role="alert" className="text-red-500">
                {installError}
              </p>
              <p>
                {'If automatic installation fails, please install it manually from '}
                <button type="button" className="text-primary underline" onClick={() => openExternalUrl(DOWNLOADS_URL).catch((e: unknown) => console.error(e))}>
                  {DOWNLOADS_URL}
                </button>
              </p>
            </div>
          )}
          <div className="flex justify-end gap-2">
            <Button disabled={installing} onClick={() => setOpen(false)}>
              Later
            </Button>
            <Button variant="primary" disabled={installing} onClick={() => void install()}>
              {installing ? 'Installing...' : 'Install Now'}
            </Button>
          </div>
        </div>
      </Dialog>
    </>
  );
}
