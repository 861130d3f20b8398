// The visual LogQL builder: label matchers with Loki's labels and values, the
// pipeline operations, the query patterns and the generated query. A stage it
// cannot read is shown as raw text and kept in place; a query it cannot
// represent (a metric query) is shown read-only: the note and the query, with
// nothing to edit.
import * as Popover from '@radix-ui/react-popover';
import { useCallback, useEffect, useState } from 'react';
import type { ServiceConnection } from '@/dashboards/tools/connection';
import { Button, Input } from '@/ui/dialog';
import { lokiLabels, lokiLabelValues } from './loki';
import { QUERY_PATTERNS, readQuery, writeQuery, type BuilderModel, type FilterOp, type MatchOp, type Operation, type ParserType } from './logql';

const SELECT = 'rounded border border-border bg-background px-1.5 py-1 text-xs';
const MATCH_OPS: [MatchOp, string][] = [
  ['=', 'Equals'],
  ['!=', 'Not equals'],
  ['=~', 'Regex match'],
  ['!~', 'Regex not match'],
];
const FILTER_OPS: [FilterOp, string][] = [
  ['|=', 'Contains string'],
  ['!=', 'Does not contain'],
  ['|~', 'Matches regex'],
  ['!~', 'Does not match regex'],
];
const PARSERS: [ParserType, string, string][] = [
  ['json', 'JSON', 'Parse JSON structured logs'],
  ['logfmt', 'Logfmt', 'Parse logfmt key=value pairs'],
  ['pattern', 'Pattern', 'Parse using pattern matching'],
  ['regexp', 'Regexp', 'Parse using regular expression'],
  ['unpack', 'Unpack', 'Unpack packed labels'],
];

const isSuccess = (reply: unknown): reply is { status: string; data: unknown[] } =>
  typeof reply === 'object' && reply !== null && (reply as { status?: unknown }).status === 'success' && Array.isArray((reply as { data?: unknown }).data);

function Picker({
  placeholder,
  value,
  options,
  loading,
  empty,
  search,
  countWord,
  onOpen,
  onPick,
  freeText,
}: {
  placeholder: string;
  value: string;
  options: string[];
  loading: boolean;
  empty: string;
  search: string;
  countWord: string;
  onOpen?(): void;
  onPick(v: string): void;
  freeText?: string;
}) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const shown = options.filter((o) => o.toLowerCase().includes(text.toLowerCase()));
  return (
    <Popover.Root
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        if (o) onOpen?.();
      }}
    >
      <Popover.Trigger asChild>
        <button type="button" className={`${SELECT} min-w-28 text-left`}>
          {value || placeholder}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content align="start" className="z-[60] w-64 space-y-1 rounded border border-border bg-background p-2 text-xs text-foreground shadow-lg">
          {freeText !== undefined && (
            <Input
              placeholder={freeText}
              defaultValue={value}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  onPick((e.target as HTMLInputElement).value);
                  setOpen(false);
                }
              }}
            />
          )}
          <Input placeholder={search} value={text} onChange={(e) => setText(e.target.value)} />
          {loading ? (
            <p className="p-1 text-muted-foreground">{placeholder === 'Select label' ? 'Loading labels...' : 'Loading values...'}</p>
          ) : shown.length === 0 ? (
            <p className="p-1 text-muted-foreground">{empty}</p>
          ) : (
            <ul className="max-h-48 overflow-y-auto" role="listbox">
              {shown.map((o) => (
                <li key={o}>
                  <button
                    type="button"
                    role="option"
                    aria-selected={o === value}
                    className="w-full rounded px-1.5 py-0.5 text-left hover:bg-muted"
                    onClick={() => {
                      onPick(o);
                      setOpen(false);
                    }}
                  >
                    {o}
                  </button>
                </li>
              ))}
            </ul>
          )}
          <p className="text-muted-foreground">{`${options.length} ${countWord}`}</p>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

export function QueryBuilder({ cluster, connection, query, onChange }: { cluster: string; connection: ServiceConnection; query: string; onChange(q: string): void }) {
  const [open, setOpen] = useState(false);
  const [model, setModel] = useState<BuilderModel>(() => readQuery(query));
  const [labels, setLabels] = useState<string[]>([]);
  const [labelsLoading, setLabelsLoading] = useState(false);
  const [labelsError, setLabelsError] = useState('');
  const [values, setValues] = useState<Record<string, string[]>>({});
  const [valuesLoading, setValuesLoading] = useState<string | null>(null);

  const fetchLabels = useCallback(async () => {
    setLabelsLoading(true);
    setLabelsError('');
    try {
      const reply = await lokiLabels(cluster, connection);
      if (isSuccess(reply)) setLabels(reply.data.map(String).sort());
      else setLabelsError('Failed to fetch labels from Loki');
    } catch {
      setLabelsError('Connection to Loki failed');
    } finally {
      setLabelsLoading(false);
    }
  }, [cluster, connection]);

  const fetchValues = async (label: string) => {
    if (!label || values[label]) return;
    setValuesLoading(label);
    try {
      const reply = await lokiLabelValues(cluster, connection, label);
      setValues((v) => ({ ...v, [label]: isSuccess(reply) ? reply.data.map(String) : [] }));
    } catch {
      setValues((v) => ({ ...v, [label]: [] }));
    } finally {
      setValuesLoading(null);
    }
  };

  useEffect(() => {
    if (!open) return;
    setModel(readQuery(query));
    void fetchLabels();
    // Read once per opening, from the query as it stands then.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const update = (next: BuilderModel) => {
    setModel(next);
    onChange(writeQuery(next));
  };
  const setMatcher = (i: number, patch: Partial<BuilderModel['matchers'][number]>) => update({ ...model, matchers: model.matchers.map((m, j) => (j === i ? { ...m, ...patch } : m)) });
  const setOp = (i: number, op: Operation) => update({ ...model, operations: model.operations.map((o, j) => (j === i ? op : o)) });
  const addOp = (kind: Exclude<Operation['kind'], 'raw'>) => {
    const op: Operation =
      kind === 'lineFilter'
        ? { kind, operator: '|=', value: '' }
        : kind === 'parser'
          ? { kind, type: 'json' }
          : kind === 'labelFilter'
            ? { kind, label: '', operator: '=', value: '' }
            : { kind, expression: '' };
    update({ ...model, operations: [...model.operations, op] });
  };
  const generated = writeQuery(model);

  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger asChild>
        <button type="button" className="rounded bg-primary/15 px-1.5 py-0.5 text-xs font-semibold text-primary" title="LogQL Builder">
          LogQL
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content align="start" className="z-50 max-h-[70vh] w-[min(640px,90vw)] space-y-3 overflow-y-auto rounded-lg border border-border bg-background p-4 text-sm text-foreground shadow-xl" data-testid="logql-builder">
          <div className="flex items-center gap-2">
            <span className="font-semibold">LogQL Builder</span>
            <span className="rounded bg-muted px-1 text-xs">Visual</span>
            <span className="text-xs text-muted-foreground">{`${labels.length} labels`}</span>
            <button type="button" className="ml-auto text-xs" title="Refresh labels from Loki" aria-label="Refresh labels from Loki" onClick={() => void fetchLabels()}>
              ↻
            </button>
          </div>
          {model.readOnly && (
            <p role="note" className="rounded border border-border bg-muted/50 p-2 text-xs" data-testid="builder-read-only">
              {model.readOnly.note}
            </p>
          )}
          {labelsError && (
            <p role="alert" className="flex items-center gap-2 text-xs text-destructive">
              {labelsError}
              <Button small onClick={() => void fetchLabels()}>
                Retry
              </Button>
            </p>
          )}
          {!model.readOnly && (
            <>
              <section className="space-y-1">
                <p className="font-medium">Label filters</p>
                {model.matchers.map((m, i) => (
                  <div key={i} className="flex items-center gap-1" data-testid="builder-matcher">
                    <Picker
                      placeholder="Select label"
                      value={m.label}
                      options={labels}
                      loading={labelsLoading}
                      empty="No labels found. Check Loki connection."
                      search="Search labels..."
                      countWord="labels"
                      onPick={(label) => {
                        setMatcher(i, { label });
                        void fetchValues(label);
                      }}
                    />
                    <select aria-label="Operator" className={SELECT} value={m.operator} onChange={(e) => setMatcher(i, { operator: e.target.value as MatchOp })}>
                      {MATCH_OPS.map(([op, name]) => (
                        <option key={op} value={op} title={name}>
                          {op}
                        </option>
                      ))}
                    </select>
                    <Picker
                      placeholder="Select value"
                      value={m.value}
                      options={values[m.label] ?? []}
                      loading={valuesLoading === m.label}
                      empty={`No values found for "${m.label}"`}
                      search="Search values..."
                      countWord="values"
                      freeText="Enter value or select below..."
                      onOpen={() => void fetchValues(m.label)}
                      onPick={(value) => setMatcher(i, { value })}
                    />
                    <button type="button" aria-label="Remove label filter" className="text-xs" onClick={() => update({ ...model, matchers: model.matchers.filter((_, j) => j !== i) })}>
                      ×
                    </button>
                  </div>
                ))}
                <Button small onClick={() => update({ ...model, matchers: [...model.matchers, { label: '', operator: '=', value: '' }] })}>
                  Add label
                </Button>
              </section>
              <section className="space-y-1">
                <p className="font-medium">Operations</p>
                {model.operations.length === 0 && <p className="text-xs text-muted-foreground">No operations added. Add line filters, parsers, or label filters.</p>}
                {model.operations.map((op, i) => (
                  <div key={i} className="flex items-center gap-1" data-testid="builder-operation">
                    {op.kind === 'lineFilter' && (
                      <>
                        <select aria-label="Line filter" className={SELECT} value={op.operator} onChange={(e) => setOp(i, { ...op, operator: e.target.value as FilterOp })}>
                          {FILTER_OPS.map(([o, name]) => (
                            <option key={o} value={o}>
                              {name}
                            </option>
                          ))}
                        </select>
                        <Input className="text-xs" placeholder="Filter text..." value={op.value} onChange={(e) => setOp(i, { ...op, value: e.target.value })} />
                      </>
                    )}
                    {op.kind === 'parser' && (
                      <>
                        <select aria-label="Parser" className={SELECT} value={op.type} onChange={(e) => setOp(i, { kind: 'parser', type: e.target.value as ParserType })}>
                          {PARSERS.map(([t, name, hint]) => (
                            <option key={t} value={t} title={hint}>
                              {name}
                            </option>
                          ))}
                        </select>
                        {(op.type === 'pattern' || op.type === 'regexp') && (
                          <Input className="text-xs" placeholder="Enter expression..." value={op.expression ?? ''} onChange={(e) => setOp(i, { ...op, expression: e.target.value })} />
                        )}
                      </>
                    )}
                    {op.kind === 'labelFilter' && (
                      <>
                        <Input className="text-xs" placeholder="Label..." value={op.label} onChange={(e) => setOp(i, { ...op, label: e.target.value })} />
                        <select aria-label="Label filter operator" className={SELECT} value={op.operator} onChange={(e) => setOp(i, { ...op, operator: e.target.value })}>
                          {['=', '!=', '=~', '!~', '>', '<', '>=', '<='].map((o) => (
                            <option key={o}>{o}</option>
                          ))}
                        </select>
                        <Input className="text-xs" placeholder="Value..." value={op.value} onChange={(e) => setOp(i, { ...op, value: e.target.value })} />
                      </>
                    )}
                    {op.kind === 'lineFormat' && <Input className="text-xs" placeholder="Enter expression..." value={op.expression} onChange={(e) => setOp(i, { ...op, expression: e.target.value })} />}
                    {op.kind === 'raw' && (
                      <>
                        <span className="rounded bg-muted px-1 text-xs text-muted-foreground" title="A stage the builder cannot edit: kept as written">
                          Raw
                        </span>
                        <code className="flex-1 break-all rounded border border-border px-1.5 py-1 font-mono text-xs" data-testid="builder-raw">
                          {op.text}
                        </code>
                      </>
                    )}
                    <button type="button" aria-label="Remove operation" className="text-xs" onClick={() => update({ ...model, operations: model.operations.filter((_, j) => j !== i) })}>
                      ×
                    </button>
                  </div>
                ))}
                <div className="flex flex-wrap gap-1">
                  <Button small onClick={() => addOp('lineFilter')}>
                    Line filter
                  </Button>
                  <Button small onClick={() => addOp('parser')}>
                    Parser
                  </Button>
                  <Button small onClick={() => addOp('labelFilter')}>
                    Label filter
                  </Button>
                  <Button small onClick={() => addOp('lineFormat')}>
                    Line format
                  </Button>
                </div>
              </section>
            </>
          )}
          <section className="space-y-1">
            <p className="font-medium">Query patterns</p>
            <ul className="grid grid-cols-2 gap-1">
              {QUERY_PATTERNS.map((p) => (
                <li key={p.name}>
                  <button
                    type="button"
                    className="w-full rounded border border-border p-1.5 text-left text-xs hover:bg-muted"
                    onClick={() => {
                      onChange(p.query);
                      setModel(readQuery(p.query));
                    }}
                  >
                    <span className="block font-medium">{p.name}</span>
                    <span className="text-muted-foreground">{p.description}</span>
                  </button>
                </li>
              ))}
            </ul>
          </section>
          <div className="flex items-center gap-2 rounded bg-muted p-2 font-mono text-xs">
            <span className="flex-1 break-all" data-testid="builder-query">
              {generated || '{...}'}
            </span>
            <button type="button" aria-label="Copy query" onClick={() => void navigator.clipboard.writeText(generated).catch(() => undefined)}>
              ⧉
            </button>
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
