import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeDesktop, type FakeDesktop } from '@/desktop/testing';
import { resetCompanionStatus, serviceAvailable } from '@/service/companion-status';
import { Toaster } from '@/shared/notices/Toaster';
import { resetToasts } from '@/shared/notices/use-toast';
import { useCompanionNotices } from './companion-notices';

function Notices() {
  useCompanionNotices();
  return <Toaster />;
}

describe('the companions’ notices', () => {
  let desktop: FakeDesktop;
  beforeEach(() => {
    desktop = installFakeDesktop(() => new Response(null, { status: 404 }));
    resetCompanionStatus();
    resetToasts();
  });
  afterEach(() => {
    desktop.uninstall();
    resetCompanionStatus();
    resetToasts();
  });

  it.each([
    ['operator', 'ended', "Zephranox's service ended", false],
    ['operator', 'failed', "Zephranox's service could not be restarted", false],
    ['operator', 'restarted', "Zephranox's service restarted", true],
    ['orchestrator', 'ended', "The assistant's backend ended", true],
  ])('%s %s: says so with the reason', async (companion, state, title, available) => {
    render(<Notices />);
    await act(async () => {});
    await act(async () => desktop.emit('companion-status-changed', { companion, state, reason: 'It was killed by signal 9 (Killed).' }));
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText('It was killed by signal 9 (Killed).')).toBeTruthy();
    expect(serviceAvailable()).toBe(available);
  });
});
