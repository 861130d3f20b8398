import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeDesktop, jsonResponse, type FakeDesktop } from '@/desktop/testing';
import { UsageEventProvider, useUsageEvents } from './UsageEventProvider';

let desktop: FakeDesktop | undefined;
afterEach(() => desktop?.uninstall());

async function mount(settings: Response | (() => Response)) {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  desktop = installFakeDesktop((request) => {
    if (request.url.endsWith('/api/analytics/send-event')) return jsonResponse(200, {});
    return typeof settings === 'function' ? settings() : settings.clone();
  });
  let api: ReturnType<typeof useUsageEvents> | undefined;
  function Probe() {
    api = useUsageEvents();
    return null;
  }
  render(
    <UsageEventProvider>
      <Probe />
    </UsageEventProvider>,
  );
  await act(async () => {});
  return api!;
}

const sent = () => desktop!.requests.filter((r) => r.request.url.endsWith('/api/analytics/send-event'));

describe('usage events', () => {
  it('are on when the setting is absent and send the event with empty properties', async () => {
    const api = await mount(jsonResponse(200, { general: {} }));
    expect(api.isAnalyticsEnabled).toBe(true);
    expect(await api.captureEvent('theme_applied')).toEqual({ success: true, message: 'Event sent' });
    expect(await sent()[0]!.request.json()).toEqual({ event: 'theme_applied', properties: {} });
  });

  it.each([
    ['turned off', () => jsonResponse(200, { general: { usageAnalytics: false } })],
    ['unreadable', () => new Response('', { status: 503 })],
  ])('send nothing when the setting is %s', async (_name, settings) => {
    const api = await mount(settings);
    expect(api.isAnalyticsEnabled).toBe(false);
    expect(await api.captureEvent('x', { a: 1 })).toEqual({ success: false, message: 'Analytics disabled in settings' });
    expect(sent()).toHaveLength(0);
  });
});
