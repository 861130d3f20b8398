import type { ReactNode } from 'react';
import type { VirtualItem, Virtualizer } from '@tanstack/react-virtual';

// The body of a virtualised table: the rows in view, between two spacer rows that
// stand for the rows above and below them, so that the scroll height stays true.
export function VirtualTableBody({
  virtualizer,
  span,
  children,
}: {
  virtualizer: Virtualizer<HTMLDivElement, Element>;
  span: number;
  children: (item: VirtualItem) => ReactNode;
}) {
  const items = virtualizer.getVirtualItems();
  const top = items[0]?.start ?? 0;
  const bottom = virtualizer.getTotalSize() - (items.at(-1)?.end ?? 0);
  return (
    <tbody>
      {top > 0 && (
        <tr aria-hidden style={{ height: top }}>
          <td colSpan={span} />
        </tr>
      )}
      {items.map(children)}
      {bottom > 0 && (
        <tr aria-hidden style={{ height: bottom }}>
          <td colSpan={span} />
        </tr>
      )}
    </tbody>
  );
}
