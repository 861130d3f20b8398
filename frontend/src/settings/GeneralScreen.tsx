// "General": paths, language, layout flags, updates, usage analytics and start at login.
import { useEffect, useState } from 'react';
import { useCluster } from '@/clusters/ClusterProvider';
import { useUsageEvents } from '@/app/usage/UsageEventProvider';
import { invoke } from '@/desktop';
import { captureEvent as sendUsageEvent, getConfig, patchConfig } from '@/orchestrator';
import { toast } from '@/shared/notices/use-toast';
import { Button, Field, Input } from '@/ui/dialog';
import { Card, ScreenHeading, SwitchRow } from './controls';
import { generalPatch, readGeneral, type GeneralFields } from './general';

const RECENT_KEY = 'show-recent-visits';

function readRecent(): boolean {
  const raw = window.localStorage.getItem(RECENT_KEY);
  if (raw === null) return true;
  try {
    return JSON.parse(raw) !== false;
  } catch {
    window.localStorage.removeItem(RECENT_KEY);
    return true;
  }
}

async function autostartState(): Promise<boolean | undefined> {
  try {
    return (await invoke<boolean>('plugin:autostart|is_enabled')) === true;
  } catch (error) {
    console.error('Failed to read the autostart state:', error);
    return undefined;
  }
}

export function GeneralScreen() {
  const { fullWidth, setFullWidth } = useCluster();
  const { captureEvent } = useUsageEvents();
  const [fields, setFields] = useState<GeneralFields | null>(null);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [analyticsBusy, setAnalyticsBusy] = useState(false);
  const [recent, setRecent] = useState(readRecent);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const doc = await getConfig();
        const startOnLogin = await autostartState();
        if (live) setFields({ ...readGeneral(doc), startOnLogin });
      } catch {
        if (live) {
          setFields(readGeneral({}));
          toast({ title: 'Error loading settings', description: 'Could not load application settings. Please try again.', variant: 'destructive' });
        }
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  if (loading || !fields) return <p className="p-6 text-sm text-muted-foreground">Loading settings...</p>;
  const set = (patch: Partial<GeneralFields>) => setFields((f) => (f ? { ...f, ...patch } : f));
  const analytics = fields.usageAnalytics !== false;

  const changeAnalytics = async (value: boolean) => {
    setAnalyticsBusy(true);
    set({ usageAnalytics: value });
    try {
      await patchConfig({ general: { usageAnalytics: value } });
      // Sent whatever the provider read at start: the change itself is what is recorded.
      await sendUsageEvent(true, 'analytics_setting_changed', { analytics_enabled: value });
      toast({ title: 'Analytics setting updated', description: `Usage analytics ${value ? 'enabled' : 'disabled'} successfully.` });
    } catch {
      toast({ title: 'Error updating analytics', description: 'Could not update the analytics setting. Please try again.', variant: 'destructive' });
      try {
        set({ usageAnalytics: readGeneral(await getConfig()).usageAnalytics });
      } catch {
        set({ usageAnalytics: !value });
      }
    } finally {
      setAnalyticsBusy(false);
    }
  };

  const changeStartOnLogin = async (value: boolean) => {
    set({ startOnLogin: value });
    try {
      await invoke(value ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
    } catch {
      toast({ title: 'Error updating autostart', description: 'Could not update the autostart setting. Please try again.', variant: 'destructive' });
      set({ startOnLogin: await autostartState() });
    }
  };

  const changeRecent = (value: boolean) => {
    window.localStorage.setItem(RECENT_KEY, JSON.stringify(value));
    setRecent(value);
  };

  const save = async () => {
    setSaving(true);
    try {
      const patch = generalPatch(fields);
      if (Object.keys(patch).length > 0) {
        await patchConfig(patch);
        void captureEvent('settings_changed', { sections: Object.keys(patch), analytics_enabled: analytics });
      }
      toast({ title: 'Settings saved', description: 'Your settings have been updated successfully.' });
    } catch {
      toast({ title: 'Error saving settings', description: 'Could not save your settings. Please try again.', variant: 'destructive' });
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="mx-auto max-w-3xl space-y-4 p-6">
      <ScreenHeading title="General Settings" description="Manage your application preferences" />
      <Card>
        <Field label="Default Config Location" htmlFor="general-config">
          <Input id="general-config" placeholder="Enter default config location" value={fields.configPath} onChange={(e) => set({ configPath: e.target.value })} />
        </Field>
        <Field label="Kubectl Path" htmlFor="general-kubectl">
          <Input id="general-kubectl" placeholder="Enter kubectl executable path" value={fields.kubectlPath} onChange={(e) => set({ kubectlPath: e.target.value })} />
          <p className="text-xs text-muted-foreground">
            Path to the kubectl executable (e.g., /usr/local/bin/kubectl or C:\Program Files\Docker\Docker\resources\bin\kubectl)
          </p>
        </Field>
        <Field label="Language" htmlFor="general-language">
          <select id="general-language" className="w-full rounded-md border border-border bg-background px-3 py-1.5 text-sm" value={fields.language} onChange={(e) => set({ language: e.target.value })}>
            <option value="en">English</option>
          </select>
        </Field>
      </Card>
      <Card>
        <SwitchRow label="Full Width" hint="Use full width for resource views" checked={fullWidth} onChange={setFullWidth} />
        <SwitchRow label="Show Recent Visited Resources and Favorites" hint="Display recently visited resources in the sidebar" checked={recent} onChange={changeRecent} />
        <SwitchRow label="Automatic Updates" hint="Keep the application up to date automatically" checked={fields.autoUpdate === true} onChange={(v) => set({ autoUpdate: v })} />
        <SwitchRow label="Usage Analytics" hint="Help improve the app by sending anonymous usage data" checked={analytics} onChange={(v) => void changeAnalytics(v)} disabled={analyticsBusy} />
        <SwitchRow label="Start on Login" hint="Launch the application when you log in" checked={fields.startOnLogin === true} onChange={(v) => void changeStartOnLogin(v)} />
      </Card>
      <div className="flex justify-end">
        <Button variant="primary" disabled={saving} onClick={() => void save()}>
          {saving ? 'Saving...' : 'Save Changes'}
        </Button>
      </div>
    </div>
  );
}
