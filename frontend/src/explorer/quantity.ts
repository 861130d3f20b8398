// Kubernetes resource quantities ("250m", "1.5Gi", "2e3", "128974848") as
// plain numbers in base units: cores for CPU, bytes for memory.
const SUFFIXES: Record<string, number> = {
  n: 1e-9,
  u: 1e-6,
  m: 1e-3,
  '': 1,
  k: 1e3,
  M: 1e6,
  G: 1e9,
  T: 1e12,
  P: 1e15,
  E: 1e18,
  Ki: 2 ** 10,
  Mi: 2 ** 20,
  Gi: 2 ** 30,
  Ti: 2 ** 40,
  Pi: 2 ** 50,
  Ei: 2 ** 60,
};

const QUANTITY = /^([+-]?(?:\d+\.?\d*|\.\d+))(?:([eE][+-]?\d+)|(Ki|Mi|Gi|Ti|Pi|Ei|[numkMGTPE]))?$/;

// NaN for text that is not a quantity.
export function parseQuantity(text: string | number | undefined | null): number {
  if (typeof text === 'number') return text;
  if (text === undefined || text === null) return Number.NaN;
  const match = QUANTITY.exec(text.trim());
  if (!match) return Number.NaN;
  const [, number, exponent, suffix] = match;
  const value = Number(number);
  if (exponent) return value * 10 ** Number(exponent.slice(1));
  return value * (SUFFIXES[suffix ?? ''] ?? 1);
}

// Zero for what is missing or unreadable, for sums and sort keys.
export function quantityOr0(text: string | number | undefined | null): number {
  const value = parseQuantity(text);
  return Number.isFinite(value) ? value : 0;
}

export const MI = 2 ** 20;

// CPU texts: below 0.01 cores whole millicores ("5m"), else two decimals.
export function cpuText(cores: number): string {
  return cores < 0.01 ? `${Math.round(cores * 1000)}m` : cores.toFixed(2);
}

// Memory texts from Mi: below 1 Mi whole Ki, above 1024 Mi "<x.xx>Gi", else whole Mi.
export function memoryText(mi: number): string {
  if (mi < 1) return `${Math.round(mi * 1024)}Ki`;
  if (mi > 1024) return `${(mi / 1024).toFixed(2)}Gi`;
  return `${Math.round(mi)}Mi`;
}
