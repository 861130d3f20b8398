import { bridgeFetch, desktopApi } from '@/desktop';
import { SplashScreen } from './splash-screen';

window.addEventListener('error', (event) => {
  console.error('Splashscreen error:', event.error ?? event.message);
});
window.addEventListener('unhandledrejection', (event) => {
  console.error('Splashscreen promise rejection:', event.reason);
});

function start(): void {
  const status = document.getElementById('status');
  const progress = document.getElementById('progress');
  const splash = new SplashScreen({
    fetch: (url, init) => bridgeFetch(url, init),
    desktopInvoke: () => {
      const api = desktopApi();
      return api ? (command, args) => api.core.invoke(command, args) : undefined;
    },
    view: {
      setStatus: (text) => {
        if (status) status.textContent = text;
      },
      setProgress: (percent) => {
        if (progress) progress.style.width = `${percent}%`;
      },
    },
  });
  void splash.start();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
