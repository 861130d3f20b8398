// The YAML editor widget and what the screens share around it. The code
// editor's own files load as lazy chunks on first use.
export { YamlEditor, type YamlEditorProps } from './YamlEditor';
export { YamlDiff } from './YamlDiff';
export { ScanView } from './ScanView';
export { EDITOR_THEMES, THEME_KEY, storedTheme, useEditorTheme, type EditorTheme } from './themes';
export { checkCreate, createFromYaml, createPath, derivedMetadata } from './create';
export { TEMPLATES, templateText, type Template } from './templates';
