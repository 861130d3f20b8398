// "Tips & Features": a looping carousel of seven slides.
import { useEffect, useState } from 'react';
import { Button, Dialog } from '@/ui/dialog';

const SLIDES: { title: string; text: string }[] = [
  { title: 'Argo CD at a glance', text: 'See your Argo CD applications, their sync and health state, next to the cluster they run on.' },
  { title: 'You approve what agents do', text: 'Every change an agent proposes waits for your approval before it touches the cluster.' },
  { title: 'Resource recommendations', text: 'The recommender suggests requests and limits from what your workloads really use.' },
  { title: 'A model for each task', text: 'Pick a different model for chat, log analysis, investigations and remediation.' },
  { title: 'Bring your own keys', text: 'Use your own provider keys; they stay on your machine.' },
  { title: 'Image vulnerability scanning', text: 'Scan the images running in your cluster and see which workloads are affected.' },
  { title: 'Read-only mode', text: 'Switch RECON on in the title bar to explore a cluster without any risk of changing it.' },
];

export function TipsDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const [index, setIndex] = useState(0);
  useEffect(() => {
    if (open) setIndex(0);
  }, [open]);
  const slide = SLIDES[index]!;
  const step = (by: number) => setIndex((i) => (i + by + SLIDES.length) % SLIDES.length);
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Tips & Features">
      <div className="space-y-4" aria-roledescription="carousel">
        <div className="rounded-md border border-border p-6 text-center" aria-live="polite">
          <h3 className="font-semibold">{slide.title}</h3>
          <p className="mt-2 text-sm text-muted-foreground">{slide.text}</p>
        </div>
        <div className="flex items-center justify-between text-sm">
          <Button aria-label="Previous tip" onClick={() => step(-1)}>
            ←
          </Button>
          <span>{`${index + 1} of ${SLIDES.length}`}</span>
          <Button aria-label="Next tip" onClick={() => step(1)}>
            →
          </Button>
        </div>
        <div className="flex justify-end">
          <Button onClick={() => onOpenChange(false)}>Skip for now</Button>
        </div>
      </div>
    </Dialog>
  );
}
