// A panel that slides over the page from the right.
import * as DialogPrimitive from '@radix-ui/react-dialog';
import type { ReactNode } from 'react';

export function SideDrawer({ open, onOpenChange, title, description, children }: { open: boolean; onOpenChange(open: boolean): void; title: string; description?: string; children: ReactNode }) {
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <DialogPrimitive.Content
          aria-describedby={undefined}
          className="fixed inset-y-0 right-0 z-50 flex w-[min(720px,96vw)] flex-col border-l border-border bg-background text-foreground shadow-xl"
        >
          <div className="flex items-start justify-between border-b border-border px-5 py-4">
            <div>
              <DialogPrimitive.Title className="text-lg font-semibold">{title}</DialogPrimitive.Title>
              {description && <p className="text-sm text-muted-foreground">{description}</p>}
            </div>
            <DialogPrimitive.Close aria-label="Close drawer" className="text-muted-foreground hover:text-foreground">
              ×
            </DialogPrimitive.Close>
          </div>
          <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">{children}</div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
