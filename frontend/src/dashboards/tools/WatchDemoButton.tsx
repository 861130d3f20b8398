// "Watch Demo": the label unfolds half a second after the page opens and folds again at 3 s.
import { useEffect, useState } from 'react';
import { Button } from '@/ui/dialog';

export function WatchDemoButton({ onClick }: { onClick(): void }) {
  const [unfolded, setUnfolded] = useState(false);
  useEffect(() => {
    const open = setTimeout(() => setUnfolded(true), 500);
    const fold = setTimeout(() => setUnfolded(false), 3000);
    return () => {
      clearTimeout(open);
      clearTimeout(fold);
    };
  }, []);
  return (
    <Button aria-label="Watch Demo" title="Watch Demo" onClick={onClick}>
      <span aria-hidden="true">▶</span>
      <span className={`overflow-hidden whitespace-nowrap transition-all duration-300 ${unfolded ? 'max-w-[8rem]' : 'max-w-0'}`}>Watch Demo</span>
    </Button>
  );
}
