import { afterEach, describe, expect, it, vi } from 'vitest';
import { CHECK_GAP_MS, diagnosisMailto, initialChecks, runChecks, type DiagnosticCheck } from './diagnostics';
import { generalPatch, readGeneral } from './general';
import { imageScansPatch, readImageScans } from './image-scans';
import { fromServiceJson, toServiceJson } from './watcher';
import { fontFamilyCss, webFontId } from './appearance';

describe('the general screen writes only the fields that have values', () => {
  it.each([
    // "en" is the language shown for an absent one, and it is a value.
    ['a document without "general"', {}, { general: { language: 'en' } }],
    [
      'a full document',
      { general: { language: 'en', autoUpdate: false, usageAnalytics: false, excludeNamespaces: ['kube-system'], kubectlPath: '/bin/kubectl' }, zephranoxconfig: { path: '/cfg' } },
      { general: { language: 'en', autoUpdate: false, usageAnalytics: false, excludeNamespaces: ['kube-system'], kubectlPath: '/bin/kubectl' }, zephranoxconfig: { path: '/cfg' } },
    ],
    ['empty paths stay out', { general: { kubectlPath: '', autoUpdate: true }, zephranoxconfig: { path: '' } }, { general: { language: 'en', autoUpdate: true } }],
  ])('%s', (_name, doc, expected) => {
    expect(generalPatch(readGeneral(doc))).toEqual(expected);
  });

  it('shows usage analytics as on while the document leaves it out, as the provider sends', () => {
    expect(readGeneral({ general: {} }).usageAnalytics).toBeUndefined();
    expect(readGeneral({ general: { usageAnalytics: false } }).usageAnalytics).toBe(false);
    expect(generalPatch({ ...readGeneral({}), startOnLogin: true }).general).toEqual({ language: 'en', startOnLogin: true });
  });
});

describe('network diagnostics', () => {
  afterEach(() => vi.useRealTimers());

  it('runs every check in turn, 500 ms apart, and a failed check does not stop the run', async () => {
    vi.useFakeTimers();
    const started: [string, number][] = [];
    const probe = async (url: string) => {
      started.push([url, Date.now()]);
      if (url.includes('4689')) throw new Error('connection refused');
      return true;
    };
    let last: DiagnosticCheck[] = [];
    const seen = new Set<string>();
    const done = runChecks(initialChecks(), probe, (c) => {
      last = c;
      c.forEach((x) => seen.add(`${x.id}:${x.status}`));
    });
    await vi.runAllTimersAsync();
    const result = await done;
    expect(result.map((c) => c.status)).toEqual(['success', 'failed', 'failed', 'success', 'success', 'success']);
    expect(last).toEqual(result);
    expect(seen.has('agent:checking')).toBe(true);
    const gaps = started.slice(1).map(([, t], i) => t - (started[i]?.[1] ?? 0));
    expect(gaps).toEqual(Array(5).fill(CHECK_GAP_MS));
  });

  it('encodes the report into the e-mail link', () => {
    const checks = initialChecks().map((c, i) => ({ ...c, status: i === 1 ? ('failed' as const) : ('success' as const) }));
    const link = diagnosisMailto('info@example.test', checks, new Date('2026-01-02T03:04:05Z'));
    const url = new URL(link);
    expect(url.protocol).toBe('mailto:');
    expect(url.searchParams.get('subject')).toBe('Network Diagnosis Report - 5/6 Services Healthy');
    const body = url.searchParams.get('body') ?? '';
    expect(body.startsWith('Network Diagnosis Report\nGenerated: 2026-01-02T03:04:05.000Z\nStatus: 5/6 services healthy\n\nService Details:\n')).toBe(true);
    expect(body).toContain('• Agent Service: FAILED\n');
    expect(body.endsWith('\nEnvironment: Zephranox Desktop\n')).toBe(true);
    expect(link).not.toContain(' ');
  });
});

describe('image scans', () => {
  it('sends a removed label as null and keeps the shape the service reads: a list of values per label', () => {
    const loaded = readImageScans({ imageScans: { enable: true, exclusions: { namespaces: ['a'], labels: { team: ['x'], tier: ['db', 'ops'], old: 'one', bad: [1] } } } });
    expect(loaded.exclusions.labels).toEqual({ team: ['x'], tier: ['db', 'ops'], old: ['one'] });
    const edited = { enable: false, exclusions: { namespaces: ['a', 'b'], labels: { tier: ['db'], env: ['dev'], old: ['one'] } } };
    expect(imageScansPatch(loaded, edited)).toEqual({
      imageScans: { enable: false, exclusions: { namespaces: ['a', 'b'], labels: { tier: ['db'], env: ['dev'], old: ['one'], team: null } } },
    });
    expect(readImageScans({})).toEqual({ enable: false, exclusions: { namespaces: [], labels: {} } });
  });
});

describe('the watcher record and the service configuration', () => {
  const served = {
    resource: { deployment: true, pod: false, hpa: true, statefulset: true },
    customresources: [{ group: 'argoproj.io', version: 'v1alpha1', resource: 'applications' }],
    namespace: 'shop',
    enabled: true,
    handler: {
      slack: { token: '', channel: '#ops', title: 'kept' },
      webhook: { url: 'http://127.0.0.1:9/hook', cert: '/c.pem', tlsskip: true },
      slackwebhook: { channel: '#x', slackwebhookurl: '' },
      msteams: { webhookurl: '' },
      smtp: { to: 'a@x', from: 'b@x', smarthost: 'mail.local:2525', subject: 's', auth: { username: 'u', password: '', identity: 'id' } },
      mattermost: { room: 'r', url: 'http://m', username: 'm' },
      lark: { webhookurl: '' },
    },
  };

  it('maps the service keys onto the record', () => {
    const r = fromServiceJson(served);
    expect(r.resourcesToWatch.deployment).toBe(true);
    expect(r.resourcesToWatch.pod).toBe(false);
    expect(r.resourcesToWatch.node).toBe(false);
    expect(r.customresources).toEqual(served.customresources);
    expect(r.dispatchers.smtp).toEqual({ server: 'mail.local', port: 2525, username: 'u', password: '', to: 'a@x', from: 'b@x' });
    expect(fromServiceJson({}).dispatchers.smtp.port).toBe(587);
  });

  it('keeps every member the screen does not show, and never sends a blank credential', () => {
    const record = fromServiceJson(served);
    record.resourcesToWatch.pod = true;
    record.dispatchers.webhook.url = 'https://example.test/hook';
    record.dispatchers.slack.channel = '#dev';
    const out = toServiceJson(served, record) as typeof served;
    expect(out.handler.mattermost).toEqual(served.handler.mattermost);
    expect(out.handler.lark).toEqual(served.handler.lark);
    expect(out.handler.slack).toEqual({ token: '', channel: '#dev', title: 'kept' });
    expect(out.handler.webhook).toEqual({ url: 'https://example.test/hook', cert: '/c.pem', tlsskip: true });
    expect(out.handler.smtp.auth).toEqual({ username: 'u', password: '', identity: 'id' });
    expect(out.handler.smtp.subject).toBe('s');
    expect(out.resource).toMatchObject({ pod: true, hpa: true, statefulset: true });
    expect(out.namespace).toBe('shop');
    expect(fromServiceJson(out)).toEqual(record);
  });
});

describe('fonts', () => {
  it.each([
    ['system-ui', 'system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif'],
    ['Courier New', '"Courier New", Courier, monospace'],
    ['Times New Roman', '"Times New Roman", Times, serif'],
    ['Open Sans', '"Open Sans", sans-serif'],
  ])('%s', (family, css) => expect(fontFamilyCss(family)).toBe(css));

  it('names the style sheet by the family', () => expect(webFontId('Source Sans Pro')).toBe('google-font-source-sans-pro'));
});
