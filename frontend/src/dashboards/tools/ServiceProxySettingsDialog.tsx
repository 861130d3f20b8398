// Edits where an in-cluster tool's HTTP service runs. The caller keeps the
// connection; this dialog only checks it and hands it back.
import { useEffect, useState } from 'react';
import { Button, Dialog, Field, Input } from '@/ui/dialog';
import { connectionFault, type ServiceConnection } from './connection';
import { ToolIcon } from './ToolIcon';

export interface ServiceProxySettingsDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  serviceName: string;
  description?: string;
  defaultNamespace: string;
  defaultService: string;
  current?: ServiceConnection | null;
  onSave(connection: ServiceConnection): void;
}

export function ServiceProxySettingsDialog({ open, onOpenChange, serviceName, description, defaultNamespace, defaultService, current, onSave }: ServiceProxySettingsDialogProps) {
  const [namespace, setNamespace] = useState(defaultNamespace);
  const [service, setService] = useState(defaultService);
  const [fault, setFault] = useState<string | null>(null);

  useEffect(() => {
    if (!open) return;
    setNamespace(current?.namespace || defaultNamespace);
    setService(current?.service || defaultService);
    setFault(null);
  }, [open, current, defaultNamespace, defaultService]);

  const save = () => {
    const connection = { namespace: namespace.trim(), service: service.trim() };
    const problem = connectionFault(connection);
    if (problem) {
      setFault(problem);
      return;
    }
    onSave(connection);
    onOpenChange(false);
  };

  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title={`${serviceName} Proxy Settings`}
      description={description ?? `Configure the ${serviceName} service connection details if it's installed in a different namespace or with a custom service name.`}
    >
      <div className="mb-3 flex items-center gap-2">
        <ToolIcon name={serviceName} />
      </div>
      <div className="space-y-4">
        <Field label="Namespace" htmlFor="proxy-namespace">
          <Input id="proxy-namespace" value={namespace} onChange={(e) => setNamespace(e.target.value)} />
          <p className="text-xs text-muted-foreground">{`The Kubernetes namespace where ${serviceName} is installed`}</p>
        </Field>
        <Field label="Service" htmlFor="proxy-service">
          <Input id="proxy-service" value={service} onChange={(e) => setService(e.target.value)} />
          <p className="text-xs text-muted-foreground">{`The ${serviceName} service name and port (e.g., ${defaultService})`}</p>
        </Field>
        {fault && (
          <p role="alert" className="text-sm text-red-600 dark:text-red-400">
            {fault}
          </p>
        )}
      </div>
      <div className="mt-6 flex justify-end gap-2">
        <Button onClick={() => onOpenChange(false)}>Cancel</Button>
        <Button variant="primary" onClick={save}>
          Save Settings
        </Button>
      </div>
    </Dialog>
  );
}
