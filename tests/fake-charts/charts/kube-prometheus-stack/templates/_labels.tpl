{{- define "stack.labels" -}}
release: {{ .Release.Name }}
heritage: Helm
app.kubernetes.io/instance: {{ .Release.Name }}
app.kubernetes.io/part-of: kube-prometheus-stack
{{- end -}}
