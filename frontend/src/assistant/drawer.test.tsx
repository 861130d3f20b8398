import { act, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { DrawerProvider, useDrawer, type DrawerValue, type ResourceContext } from './DrawerProvider';

const pod: ResourceContext = {
  resourceType: 'pods',
  resourceName: 'web-1',
  namespace: 'default',
  namespaced: true,
  group: '',
  version: 'v1',
  resourceContent: 'kind: Pod\n',
};

function mount() {
  const seen: DrawerValue[] = [];
  function Probe() {
    seen.push(useDrawer());
    return null;
  }
  render(
    <DrawerProvider>
      <Probe />
    </DrawerProvider>,
  );
  return { latest: () => seen.at(-1)! };
}

describe('drawer hand-over', () => {
  it('holds one resource context until the chat clears it, and leaves the drawer closed', () => {
    const { latest } = mount();
    expect(latest().resourceContextToAdd).toBeNull();
    act(() => latest().addResourceContext(pod));
    expect(latest().resourceContextToAdd).toEqual(pod);
    expect(latest().isOpen).toBe(false);
    act(() => latest().clearResourceContextToAdd());
    expect(latest().resourceContextToAdd).toBeNull();
  });

  it('hands the same context over again as a new item, so the chat sees each hand-over', () => {
    const { latest } = mount();
    act(() => latest().addResourceContext(pod));
    const first = latest().resourceContextToAdd;
    act(() => latest().addResourceContext(pod));
    expect(latest().resourceContextToAdd).not.toBe(first);
    expect(latest().resourceContextToAdd).toEqual(pod);
  });

  it('opens, closes and toggles the drawer', () => {
    const { latest } = mount();
    act(() => latest().toggleDrawer());
    expect(latest().isOpen).toBe(true);
    act(() => latest().setIsOpen(false));
    expect(latest().isOpen).toBe(false);
  });

  it('holds structured content closed and opens the drawer for a mention', () => {
    const { latest } = mount();
    act(() => latest().addStructuredContent('**CPU**', 'CPU Usage: web-1'));
    expect(latest().structuredContentToAdd).toEqual({ content: '**CPU**', title: 'CPU Usage: web-1' });
    expect(latest().isOpen).toBe(false);
    act(() => latest().clearStructuredContentToAdd());
    act(() => latest().addStructuredContent('text'));
    expect(latest().structuredContentToAdd).toEqual({ content: 'text' });
    act(() => latest().addMention('@pods/web-1'));
    expect(latest().mentionToAdd).toBe('@pods/web-1');
    expect(latest().isOpen).toBe(true);
    act(() => latest().clearMentionToAdd());
    expect(latest().mentionToAdd).toBeNull();
  });
});
