// Cmd+F or Ctrl+F focuses the first field whose placeholder contains "Search".
import { useEffect } from 'react';

export function useFindShortcut(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'f') {
        const field = document.querySelector<HTMLInputElement>('input[placeholder*="Search"]');
        if (field) {
          e.preventDefault();
          field.focus();
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
