// The connectivity status behind the title bar's offline mark: the desktop
// application's monitor and the web view's own online and offline events;
// the latest report wins.
import { useEffect, useState } from 'react';
import { invoke, listen } from '@/desktop';

interface NetworkStatus {
  online: boolean;
}

export function useOnline(): boolean {
  const [online, setOnline] = useState(true);
  useEffect(() => {
    let mounted = true;
    const take = (value: unknown) => {
      if (mounted && typeof value === 'boolean') setOnline(value);
    };
    invoke<NetworkStatus>('get_network_status').then(
      (status) => take(status?.online),
      (error: unknown) => console.error('Failed to get network status:', error),
    );
    invoke('start_network_monitoring').catch((error: unknown) => console.error('Failed to start network monitoring:', error));
    let unlisten: (() => void) | undefined;
    void listen<NetworkStatus>('network-status-changed', (status) => take(status?.online)).then((stop) => {
      if (mounted) unlisten = stop;
      else stop();
    });
    const onOnline = () => take(true);
    const onOffline = () => take(false);
    window.addEventListener('online', onOnline);
    window.addEventListener('offline', onOffline);
    return () => {
      mounted = false;
      unlisten?.();
      window.removeEventListener('online', onOnline);
      window.removeEventListener('offline', onOffline);
    };
  }, []);
  return online;
}
