import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeDesktop, type FakeDesktop } from '@/desktop/testing';
import { TerminalProvider } from '@/terminal/TerminalProvider';
import { StatusBar } from './StatusBar';

let desktop: FakeDesktop;
beforeEach(() => {
  window.localStorage.clear();
  vi.useFakeTimers({ shouldAdvanceTime: true });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  desktop = installFakeDesktop(() => new Response('', { status: 404 }));
  desktop.commandResults.set('plugin:app|version', () => '1.2.3');
});
afterEach(() => {
  desktop.uninstall();
  vi.useRealTimers();
});

async function mount() {
  render(
    <MemoryRouter initialEntries={['/dashboard']}>
      <TerminalProvider>
        <StatusBar />
      </TerminalProvider>
    </MemoryRouter>,
  );
  await act(async () => {});
}

describe('status bar', () => {
  it('shows the version and opens the tips once per application version, 3 s after start', async () => {
    await mount();
    expect(screen.getByText('v1.2.3')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(3000));
    expect(screen.getByText('Tips & Features')).toBeTruthy();
    expect(screen.getByText('1 of 7')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Next tip' }));
    expect(screen.getByText('2 of 7')).toBeTruthy();
    expect(window.localStorage.getItem('1.2.3.featured_update_shown')).toBe('true');
  });

  it('finds an update 2 s after start, and reports a failed install with the manual way', async () => {
    window.localStorage.setItem('1.2.3.featured_update_shown', 'true');
    desktop.commandResults.set('plugin:updater|check', () => ({ rid: 7, version: '1.3.0', currentVersion: '1.2.3', body: 'Faster lists' }));
    desktop.commandResults.set('plugin:updater|download_and_install', () => {
      throw new Error('signature mismatch');
    });
    await mount();
    await act(async () => vi.advanceTimersByTime(2000));
    fireEvent.click(await screen.findByText('v1.3.0 available'));
    expect(screen.getByText('A new version of Zephranox is available: v1.3.0')).toBeTruthy();
    expect(screen.getByText('Faster lists')).toBeTruthy();
    fireEvent.click(screen.getByText('Install Now'));
    expect(await screen.findByText('Failed to install update: signature mismatch')).toBeTruthy();
    expect(screen.getByText(/If automatic installation fails, please install it manually from/)).toBeTruthy();
    expect(desktop.commands.find((c) => c.command === 'plugin:updater|download_and_install')?.args).toMatchObject({ rid: 7 });
  });

  it('shows the download progress while installing, then relaunches', async () => {
    window.localStorage.setItem('1.2.3.featured_update_shown', 'true');
    desktop.commandResults.set('plugin:updater|check', () => ({ rid: 4, version: '1.3.0' }));
    let channel: unknown;
    let finish = () => {};
    desktop.commandResults.set('plugin:updater|download_and_install', (args) => {
      channel = args?.onEvent;
      return new Promise<null>((resolve) => (finish = () => resolve(null)));
    });
    desktop.commandResults.set('plugin:process|restart', () => null);
    await mount();
    await act(async () => vi.advanceTimersByTime(2000));
    fireEvent.click(await screen.findByText('v1.3.0 available'));
    fireEvent.click(screen.getByText('Install Now'));
    expect(await screen.findByText('Downloading update...')).toBeTruthy();
    expect(screen.getByText('Installing...')).toBeTruthy();
    expect(typeof channel).toBe('number');
    const bar = () => screen.getByRole('progressbar', { name: 'Update download' }).getAttribute('aria-valuenow');
    const send = (payload: unknown) => act(async () => desktop.emit(`updater://download/${String(channel)}`, payload));
    await send({ event: 'Started', data: { contentLength: 2000 } });
    await send({ event: 'Progress', data: { chunkLength: 500 } });
    expect(screen.getByText('25%')).toBeTruthy();
    await send({ event: 'Progress', data: { chunkLength: 1001 } });
    expect(bar()).toBe('75');
    await send({ event: 'Finished' });
    expect(screen.getByText('100%')).toBeTruthy();
    expect(desktop.commands.some((c) => c.command === 'plugin:process|restart')).toBe(false);
    await act(async () => finish());
    await vi.waitFor(() => expect(desktop.commands.some((c) => c.command === 'plugin:process|restart')).toBe(true));
    expect(desktop.commands.find((c) => c.command === 'plugin:updater|download_and_install')?.args).toEqual({ rid: 4, onEvent: channel });
  });
});
