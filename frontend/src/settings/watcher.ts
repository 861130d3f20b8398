// The watcher screen's record and the service's configuration JSON, both ways.
import { section } from './controls';

export const WATCHED_KEYS = [
  'deployment', 'replicationcontroller', 'replicaset', 'daemonset', 'services', 'pod', 'job', 'node', 'clusterrole',
  'clusterrolebinding', 'serviceaccount', 'persistentvolume', 'namespace', 'secret', 'configmap', 'ingress', 'coreevent', 'event',
] as const;

export interface CustomResource {
  group: string;
  version: string;
  resource: string;
}

export interface WatcherRecord {
  resourcesToWatch: Record<string, boolean>;
  customresources: CustomResource[];
  dispatchers: {
    slack: { token: string; channel: string };
    webhook: { url: string };
    slackwebhook: { url: string };
    smtp: { server: string; port: number; username: string; password: string; to: string; from: string };
    msteam: { webhook: string };
  };
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

// "host:port" of the SMTP smart host; 587 when it names no port.
function splitHost(smarthost: string): { server: string; port: number } {
  const m = /^(.*):(\d+)$/.exec(smarthost);
  return m ? { server: m[1] ?? '', port: Number(m[2]) } : { server: smarthost, port: 587 };
}

export function fromServiceJson(doc: Record<string, unknown>): WatcherRecord {
  const resource = section(doc, 'resource');
  const handler = section(doc, 'handler');
  const smtp = section(handler, 'smtp');
  const auth = section(smtp, 'auth');
  const resourcesToWatch: Record<string, boolean> = {};
  for (const key of WATCHED_KEYS) resourcesToWatch[key] = resource[key] === true;
  const crds = Array.isArray(doc.customresources) ? doc.customresources : [];
  return {
    resourcesToWatch,
    customresources: crds
      .filter((c): c is Record<string, unknown> => typeof c === 'object' && c !== null)
      .map((c) => ({ group: text(c.group), version: text(c.version), resource: text(c.resource) })),
    dispatchers: {
      slack: { token: text(section(handler, 'slack').token), channel: text(section(handler, 'slack').channel) },
      webhook: { url: text(section(handler, 'webhook').url) },
      slackwebhook: { url: text(section(handler, 'slackwebhook').slackwebhookurl) },
      smtp: { ...splitHost(text(smtp.smarthost)), username: text(auth.username), password: text(auth.password), to: text(smtp.to), from: text(smtp.from) },
      msteam: { webhook: text(section(handler, 'msteams').webhookurl) },
    },
  };
}

// The loaded document with the record laid over it: every member the screen does not
// show stays as it was. The service answers credentials as "", so a credential left
// blank is not sent and never overwrites the stored one.
export function toServiceJson(loaded: Record<string, unknown>, record: WatcherRecord): Record<string, unknown> {
  const out: Record<string, unknown> = structuredClone(loaded);
  out.resource = { ...section(loaded, 'resource'), ...record.resourcesToWatch };
  out.customresources = record.customresources.map((c) => ({ ...c }));
  const handler: Record<string, unknown> = { ...section(loaded, 'handler') };
  const over = (name: string, values: Record<string, unknown>) => {
    const kept: Record<string, unknown> = { ...section(handler, name) };
    for (const [k, v] of Object.entries(values)) if (v !== undefined) kept[k] = v;
    handler[name] = kept;
  };
  const secret = (v: string) => (v === '' ? undefined : v);
  const d = record.dispatchers;
  over('slack', { token: secret(d.slack.token), channel: d.slack.channel });
  over('webhook', { url: d.webhook.url });
  over('slackwebhook', { slackwebhookurl: secret(d.slackwebhook.url) });
  over('msteams', { webhookurl: secret(d.msteam.webhook) });
  const smtp = section(handler, 'smtp');
  const auth = { ...section(smtp, 'auth'), username: d.smtp.username, ...(d.smtp.password ? { password: d.smtp.password } : {}) };
  handler.smtp = { ...smtp, smarthost: d.smtp.server ? `${d.smtp.server}:${d.smtp.port}` : '', to: d.smtp.to, from: d.smtp.from, auth };
  out.handler = handler;
  return out;
}
