// The appearance screen's preview of the YAML editor in the chosen theme.
import { YamlEditor } from '@/editor';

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
    <div className="overflow-hidden rounded border border-border">
      <YamlEditor value={value} theme={theme} readOnly assistant={false} height={224} ariaLabel="Editor theme preview" />
    </div>
  );
}
