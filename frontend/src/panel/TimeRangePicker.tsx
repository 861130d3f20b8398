// The log query's time range: presets, absolute bounds and a one-month calendar.
import * as Popover from '@radix-ui/react-popover';
import { format } from 'date-fns';
import { useState } from 'react';
import { DayPicker, type DateRange } from 'react-day-picker';
import { Button, Input } from '@/ui/dialog';
import { PRESETS } from './logql';

export interface TimeRange {
  raw: { from: string; to: string };
  label?: string;
}

export const DEFAULT_RANGE: TimeRange = { raw: { from: 'now-1h', to: 'now' }, label: 'Last 1 hour' };

const shown = (bound: string) => {
  if (bound.startsWith('now')) return bound;
  const t = Date.parse(bound);
  return Number.isNaN(t) ? bound : format(new Date(t), 'MMM d, yyyy HH:mm');
};

export const rangeLabel = (r: TimeRange) => r.label ?? `${shown(r.raw.from)} to ${shown(r.raw.to)}`;

export function TimeRangePicker({ value, onChange }: { value: TimeRange; onChange(r: TimeRange): void }) {
  const [open, setOpen] = useState(false);
  const [from, setFrom] = useState(value.raw.from);
  const [to, setTo] = useState(value.raw.to);
  const [search, setSearch] = useState('');
  const [days, setDays] = useState<DateRange | undefined>();
  const apply = (r: TimeRange) => {
    onChange(r);
    setOpen(false);
  };
  const pick = (range: DateRange | undefined) => {
    setDays(range);
    if (range?.from) setFrom(format(range.from, "yyyy-MM-dd'T'HH:mm:ss"));
    if (range?.to) setTo(format(range.to, "yyyy-MM-dd'T'HH:mm:ss"));
  };
  return (
    <Popover.Root
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        if (o) {
          setFrom(value.raw.from);
          setTo(value.raw.to);
        }
      }}
    >
      <Popover.Trigger asChild>
        <Button small aria-label="Time range">
          🕒 {rangeLabel(value)}
        </Button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content align="end" className="z-50 flex gap-4 rounded-lg border border-border bg-background p-4 text-sm text-foreground shadow-xl">
          <div className="space-y-2">
            <p className="font-medium">Select a time range</p>
            <DayPicker mode="range" numberOfMonths={1} selected={days} onSelect={pick} className="text-xs" />
            <p className="font-medium">Absolute time range</p>
            <label className="block text-xs">
              From
              <Input placeholder="now-5m" value={from} onChange={(e) => setFrom(e.target.value)} />
            </label>
            <label className="block text-xs">
              To
              <Input placeholder="now" value={to} onChange={(e) => setTo(e.target.value)} />
            </label>
            <Button small variant="primary" onClick={() => apply({ raw: { from: from.trim(), to: to.trim() } })}>
              Apply time range
            </Button>
            <p className="max-w-60 text-xs text-muted-foreground">Enter relative time expressions like now-5m, now-1h, now-7d</p>
          </div>
          <div className="w-48 space-y-1">
            <Input placeholder="Search quick ranges" value={search} onChange={(e) => setSearch(e.target.value)} />
            <ul className="max-h-72 overflow-y-auto">
              {PRESETS.filter((p) => p.label.toLowerCase().includes(search.toLowerCase())).map((p) => (
                <li key={p.from}>
                  <button
                    type="button"
                    className={`w-full rounded px-2 py-1 text-left hover:bg-muted ${value.label === p.label ? 'bg-muted font-medium' : ''}`}
                    onClick={() => apply({ raw: { from: p.from, to: 'now' }, label: p.label })}
                  >
                    {p.label}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
