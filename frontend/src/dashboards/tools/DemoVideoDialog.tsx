// A demo video's title and its link, opened in the default browser.
import { Button, Dialog } from '@/ui/dialog';
import { openWebAddress } from './links';

export function DemoVideoDialog({ open, onOpenChange, title, address }: { open: boolean; onOpenChange(open: boolean): void; title: string; address: string }) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title={title} description="The demo video opens in your browser.">
      <a
        href={address}
        className="break-all text-sm text-primary underline"
        onClick={(e) => {
          e.preventDefault();
          openWebAddress(address);
        }}
      >
        {address}
      </a>
      <div className="mt-6 flex justify-end gap-2">
        <Button onClick={() => onOpenChange(false)}>Close</Button>
        <Button variant="primary" onClick={() => openWebAddress(address)}>
          Watch Video
        </Button>
      </div>
    </Dialog>
  );
}
