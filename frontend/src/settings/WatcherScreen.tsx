// "Watcher": which kinds the event watcher follows and where it sends what it sees,
// read from and written to the service's watcher configuration.
import { useEffect, useRef, useState } from 'react';
import { getWatcherConfig, patchWatcherConfig } from '@/service/watcher';
import { toast } from '@/shared/notices/use-toast';
import { Button, Field, Input } from '@/ui/dialog';
import { Card, ScreenHeading, Toggle } from './controls';
import { fromServiceJson, toServiceJson, WATCHED_KEYS, type WatcherRecord } from './watcher';

const EMPTY: WatcherRecord = fromServiceJson({});

export function WatcherScreen() {
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState('');
  const [record, setRecord] = useState<WatcherRecord>(EMPTY);
  const loaded = useRef<Record<string, unknown>>({});
  const [filter, setFilter] = useState('');
  const [crd, setCrd] = useState({ group: '', version: '', resource: '' });
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    getWatcherConfig()
      .then((doc) => {
        if (!live) return;
        loaded.current = doc;
        setRecord(fromServiceJson(doc));
      })
      .catch((e: unknown) => live && setLoadError(e instanceof Error ? e.message : String(e)))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);

  if (loading) return <p className="p-6 text-sm text-muted-foreground">Loading watcher settings...</p>;
  const d = record.dispatchers;
  const setDispatcher = <K extends keyof WatcherRecord['dispatchers']>(name: K, patch: Partial<WatcherRecord['dispatchers'][K]>) =>
    setRecord((r) => ({ ...r, dispatchers: { ...r.dispatchers, [name]: { ...r.dispatchers[name], ...patch } } }));
  const keys = WATCHED_KEYS.filter((k) => k.toLowerCase().includes(filter.toLowerCase()));
  const addCrd = () => {
    if (!crd.group.trim() || !crd.version.trim() || !crd.resource.trim()) return;
    setRecord((r) => ({ ...r, customresources: [...r.customresources, { group: crd.group.trim(), version: crd.version.trim(), resource: crd.resource.trim() }] }));
    setCrd({ group: '', version: '', resource: '' });
  };
  const save = async () => {
    setSaving(true);
    try {
      // Read again first, so that what changed in the file meanwhile is kept.
      const current = await getWatcherConfig();
      const next = toServiceJson(current, record);
      await patchWatcherConfig(next);
      loaded.current = next;
      toast({ title: 'Settings saved', description: 'Your watcher settings have been updated successfully.' });
    } catch {
      toast({ title: 'Error saving settings', description: 'Could not save your watcher settings. Please try again.', variant: 'destructive' });
    } finally {
      setSaving(false);
    }
  };
  const field = (id: string, label: string, value: string, onChange: (v: string) => void, type = 'text') => (
    <Field label={label} htmlFor={id}>
      <Input id={id} type={type} value={value} onChange={(e) => onChange(e.target.value)} autoComplete={type === 'password' ? 'off' : undefined} />
    </Field>
  );

  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      <ScreenHeading title="Watcher" description="Configure resource monitoring and notification dispatchers" />
      {loadError && (
        <p role="alert" className="rounded border border-destructive/50 bg-destructive/10 p-3 text-sm text-destructive">
          {`Could not load the watcher configuration: ${loadError}`}
        </p>
      )}
      <Card title="Resources to Watch" description="Select which Kubernetes resources should be monitored for changes">
        <Input placeholder="Search resources..." value={filter} onChange={(e) => setFilter(e.target.value)} />
        <div className="grid grid-cols-2 gap-2 md:grid-cols-3">
          {keys.map((k) => (
            <label key={k} className="flex items-center justify-between gap-2 rounded border border-border px-2 py-1 text-sm">
              <span>{k}</span>
              <Toggle label={k} checked={record.resourcesToWatch[k] === true} onChange={(on) => setRecord((r) => ({ ...r, resourcesToWatch: { ...r.resourcesToWatch, [k]: on } }))} />
            </label>
          ))}
        </div>
      </Card>
      <Card title="Custom Resources" description="Add custom Kubernetes resources to monitor">
        <div className="flex gap-2">
          <Input placeholder="Group (e.g. apps)" value={crd.group} onChange={(e) => setCrd({ ...crd, group: e.target.value })} />
          <Input placeholder="Version (e.g. v1)" value={crd.version} onChange={(e) => setCrd({ ...crd, version: e.target.value })} />
          <Input placeholder="Resource (e.g. deployments)" value={crd.resource} onChange={(e) => setCrd({ ...crd, resource: e.target.value })} />
          <Button onClick={addCrd}>Add</Button>
        </div>
        <ul className="space-y-1">
          {record.customresources.map((c, i) => (
            <li key={`${c.group}/${c.version}/${c.resource}/${i}`} className="flex items-center justify-between rounded bg-muted px-2 py-1 font-mono text-xs">
              {`${c.group}/${c.version}/${c.resource}`}
              <button type="button" aria-label={`Remove ${c.group}/${c.version}/${c.resource}`} onClick={() => setRecord((r) => ({ ...r, customresources: r.customresources.filter((_, j) => j !== i) }))}>
                ×
              </button>
            </li>
          ))}
        </ul>
      </Card>
      <Card title="Notification Dispatchers" description="Configure how notifications are sent when resources change">
        <h3 className="text-sm font-semibold">Slack</h3>
        <div className="grid grid-cols-2 gap-2">
          {field('w-slack-token', 'Bot Token', d.slack.token, (v) => setDispatcher('slack', { token: v }), 'password')}
          {field('w-slack-channel', 'Channel', d.slack.channel, (v) => setDispatcher('slack', { channel: v }))}
        </div>
        <h3 className="text-sm font-semibold">Slack Webhook</h3>
        {field('w-slackwebhook', 'Webhook URL', d.slackwebhook.url, (v) => setDispatcher('slackwebhook', { url: v }))}
        <h3 className="text-sm font-semibold">Generic Webhook</h3>
        {field('w-webhook', 'Webhook URL', d.webhook.url, (v) => setDispatcher('webhook', { url: v }))}
        <h3 className="text-sm font-semibold">SMTP Email</h3>
        <div className="grid grid-cols-2 gap-2">
          {field('w-smtp-server', 'SMTP Server', d.smtp.server, (v) => setDispatcher('smtp', { server: v }))}
          {field('w-smtp-port', 'Port', String(d.smtp.port), (v) => setDispatcher('smtp', { port: Number(v) || 0 }), 'number')}
          {field('w-smtp-user', 'Username', d.smtp.username, (v) => setDispatcher('smtp', { username: v }))}
          {field('w-smtp-password', 'Password', d.smtp.password, (v) => setDispatcher('smtp', { password: v }), 'password')}
          {field('w-smtp-from', 'From Address', d.smtp.from, (v) => setDispatcher('smtp', { from: v }))}
          {field('w-smtp-to', 'To Address', d.smtp.to, (v) => setDispatcher('smtp', { to: v }))}
        </div>
        <h3 className="text-sm font-semibold">Microsoft Teams</h3>
        {field('w-teams', 'Teams Webhook URL', d.msteam.webhook, (v) => setDispatcher('msteam', { webhook: v }))}
      </Card>
      <div className="flex justify-end">
        <Button variant="primary" disabled={saving || loadError !== ''} onClick={() => void save()}>
          Save Changes
        </Button>
      </div>
    </div>
  );
}
