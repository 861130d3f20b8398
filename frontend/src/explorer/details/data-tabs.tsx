// The data tabs of config maps and secrets: the entries, the export, the
// Base64 tool, and the secret values hidden until revealed.
import { useState } from 'react';
import { yamlText } from '@/shared/yaml-text';
import { toast } from '@/shared/notices/use-toast';
import { Button, Dialog } from '@/ui/dialog';
import { saveTextFile } from '../save-file';
import type { K8sObject } from '../types';
import { Section } from './cards';
import { decodeBase64, encodeBase64 } from './rules';

function copy(text: string) {
  void navigator.clipboard?.writeText(text).catch(() => {});
  toast({ title: 'Copied', description: 'Copied to clipboard' });
}

function Base64Tool() {
  const [mode, setMode] = useState<'decode' | 'encode'>('decode');
  const [input, setInput] = useState('');
  let output = '';
  let failure = '';
  if (input) {
    if (mode === 'decode') {
      const decoded = decodeBase64(input);
      if (decoded === undefined) failure = 'Invalid Base64 input. Please check your input and try again.';
      else output = decoded;
    } else {
      try {
        output = encodeBase64(input);
      } catch {
        failure = 'Unable to encode the input. Please check for invalid characters.';
      }
    }
  }
  return (
    <Section title="Base64 Tool">
      <div className="mb-2 flex gap-1" role="tablist">
        {(['decode', 'encode'] as const).map((m) => (
          <Button key={m} small variant={mode === m ? 'primary' : 'outline'} onClick={() => setMode(m)}>
            {m === 'decode' ? 'Decode' : 'Encode'}
          </Button>
        ))}
      </div>
      <label className="block text-xs font-medium" htmlFor="b64-in">
        {mode === 'decode' ? 'Base64 Input' : 'Text Input'}
      </label>
      <textarea id="b64-in" className="w-full rounded border border-border bg-background p-2 font-mono text-xs" rows={3} placeholder={mode === 'decode' ? 'Enter Base64 encoded text...' : 'Enter text to encode...'} value={input} onChange={(e) => setInput(e.target.value)} />
      <div className="mt-2 flex items-center gap-2 text-xs font-medium">
        {mode === 'decode' ? 'Decoded Output' : 'Base64 Output'}
        {output && (
          <Button small onClick={() => copy(output)}>
            Copy
          </Button>
        )}
      </div>
      {failure ? <p className="text-xs text-red-600">{failure}</p> : <pre className="min-h-8 whitespace-pre-wrap break-all rounded bg-muted p-2 text-xs" data-b64-output>{output}</pre>}
    </Section>
  );
}

export function ConfigMapData({ object }: { object: K8sObject }) {
  const data = Object.entries((object.data ?? {}) as Record<string, string>);
  const binary = Object.entries((object.binaryData ?? {}) as Record<string, string>);
  const exportAll = async () => {
    try {
      await saveTextFile(`${object.metadata?.name ?? 'configmap'}-data.yaml`, yamlText({ data: object.data ?? {}, binaryData: object.binaryData }), { name: 'YAML', extensions: ['yaml'] });
    } catch (error) {
      toast({ title: 'Error', description: error instanceof Error ? error.message : String(error), variant: 'destructive' });
    }
  };
  return (
    <div className="space-y-4">
      <Section
        title="ConfigMap Data"
        action={
          <Button small onClick={() => void exportAll()}>
            Export All
          </Button>
        }
      >
        {data.length === 0 && binary.length === 0 ? (
          <p className="text-muted-foreground">This ConfigMap contains no data entries</p>
        ) : (
          <div className="space-y-3">
            <h4 className="text-xs font-semibold">Text Data</h4>
            {data.map(([k, v]) => (
              <div key={k} className="text-xs">
                <div className="flex items-center gap-2 font-medium">
                  {k}
                  <Button small onClick={() => copy(v)}>
                    Copy
                  </Button>
                </div>
                <pre className="whitespace-pre-wrap break-all rounded bg-muted p-2">{v}</pre>
              </div>
            ))}
            {binary.length > 0 && <h4 className="text-xs font-semibold">Binary Data</h4>}
            {binary.map(([k]) => (
              <div key={k} className="text-xs">
                <span className="font-medium">{k}</span> <span className="text-muted-foreground">Binary data - Download to view</span>
              </div>
            ))}
          </div>
        )}
      </Section>
      <Base64Tool />
    </div>
  );
}

function SecretValue({ value, shown, onToggle }: { value: string; shown: boolean; onToggle(): void }) {
  const decoded = shown ? decodeBase64(value) : undefined;
  return (
    <div className="flex items-start gap-2">
      <div className="min-w-0 flex-1">
        {!shown ? (
          <span className="text-muted-foreground">Value is hidden. Click the eye icon to reveal.</span>
        ) : decoded === undefined ? (
          <span className="text-red-600">Invalid base64 encoding</span>
        ) : (
          <pre className="whitespace-pre-wrap break-all rounded bg-muted p-2" data-secret-value>
            {decoded}
          </pre>
        )}
      </div>
      <Button small aria-label={shown ? 'Hide value' : 'Reveal value'} onClick={onToggle}>
        👁
      </Button>
      {shown && decoded !== undefined && (
        <Button small onClick={() => copy(decoded)}>
          Copy
        </Button>
      )}
    </div>
  );
}

function useRevealed() {
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const toggle = (key: string) =>
    setRevealed((set) => {
      const next = new Set(set);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  return { revealed, toggle, setRevealed };
}

export function SecretPreview({ object, onViewAll }: { object: K8sObject; onViewAll(): void }) {
  const { revealed, toggle } = useRevealed();
  const entries = Object.entries((object.data ?? {}) as Record<string, string>);
  const token = object.type === 'kubernetes.io/service-account-token' ? (object.data as Record<string, string> | undefined)?.token : undefined;
  return (
    <>
      {token !== undefined && (
        <Section title="Service Account Token">
          <div className="flex items-center gap-2 text-xs">
            {revealed.has('__token') ? <pre className="break-all">{decodeBase64(token) ?? 'Invalid base64 encoding'}</pre> : <span className="text-muted-foreground">Token is hidden. Use the toggle to reveal.</span>}
            <Button small onClick={() => toggle('__token')}>
              {revealed.has('__token') ? 'Hide Token' : 'Show Token'}
            </Button>
          </div>
        </Section>
      )}
      <Section
        title="Data Preview"
        action={
          <Button small onClick={onViewAll}>
            View All Data
          </Button>
        }
      >
        {entries.slice(0, 3).map(([k, v]) => (
          <div key={k} className="mb-1 text-xs">
            <span className="font-medium">{k}</span>
            <SecretValue value={v} shown={revealed.has(k)} onToggle={() => toggle(k)} />
          </div>
        ))}
      </Section>
    </>
  );
}

export function SecretData({ object }: { object: K8sObject }) {
  const { revealed, toggle, setRevealed } = useRevealed();
  const [asking, setAsking] = useState(false);
  const entries = Object.entries((object.data ?? {}) as Record<string, string>);
  const all = entries.length > 0 && entries.every(([k]) => revealed.has(k));
  const exportValues = async () => {
    setAsking(false);
    try {
      const decoded = Object.fromEntries(entries.map(([k, v]) => [k, decodeBase64(v) ?? v]));
      await saveTextFile(`${object.metadata?.name ?? 'secret'}-data.yaml`, yamlText(decoded), { name: 'YAML', extensions: ['yaml'] }, 0o600);
    } catch (error) {
      toast({ title: 'Error', description: error instanceof Error ? error.message : String(error), variant: 'destructive' });
    }
  };
  return (
    <Section
      title="Secret Data"
      action={
        <div className="flex gap-2">
          <Button small onClick={() => setRevealed(all ? new Set() : new Set(entries.map(([k]) => k)))}>
            {all ? 'Hide All Values' : 'Show All Values'}
          </Button>
          <Button small onClick={() => setAsking(true)}>
            Export
          </Button>
        </div>
      }
    >
      {entries.length === 0 ? (
        <p className="text-muted-foreground">This Secret contains no data entries</p>
      ) : (
        <div className="space-y-2">
          {entries.map(([k, v]) => (
            <div key={k} className="text-xs" data-secret-key={k}>
              <span className="font-medium">{k}</span>
              <SecretValue value={v} shown={revealed.has(k)} onToggle={() => toggle(k)} />
            </div>
          ))}
        </div>
      )}
      <Dialog open={asking} onOpenChange={setAsking} title="Export secret values?" description="The file will hold the decoded values in clear text, readable by you alone.">
        <div className="flex justify-end gap-2">
          <Button onClick={() => setAsking(false)}>Cancel</Button>
          <Button variant="primary" onClick={() => void exportValues()}>
            Export
          </Button>
        </div>
      </Dialog>
    </Section>
  );
}
