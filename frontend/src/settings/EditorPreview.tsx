// The appearance screen's preview of the YAML editor in the chosen theme.
export const SAMPLE_POD = `apiVersion: v1
kind: Pod
metadata:
  name: nginx
  labels:
    app: web
spec:
  containers:
    - name: nginx
      image: nginx:1.27
      ports:
        - containerPort: 80
`;

export function EditorPreview({ theme, value }: { theme: string; value: string }) {
  return (
    <pre data-theme={theme} className="h-56 overflow-auto rounded border border-border bg-muted/40 p-3 font-mono text-xs">
      {value}
    </pre>
  );
}
