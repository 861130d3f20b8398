// A replica count typed by the user: whole digits from 0 to the largest
// 32-bit count the API takes. Anything else, an empty box included, is
// refused with a message, so that a cleared box never scales a workload to 0.
export const MAX_REPLICAS = 2_147_483_647;
export const REPLICAS_EMPTY = 'Enter a number of replicas.';
export const REPLICAS_REFUSAL = 'Replicas must be a whole number from 0 to 2,147,483,647.';

export function replicaCount(text: string): { value: number } | { refusal: string } {
  const typed = text.trim();
  if (typed === '') return { refusal: REPLICAS_EMPTY };
  if (!/^\d+$/.test(typed)) return { refusal: REPLICAS_REFUSAL };
  const value = Number(typed);
  if (value > MAX_REPLICAS) return { refusal: REPLICAS_REFUSAL };
  return { value };
}

// Scaling to 0 stops every pod: the question names what stops.
export function zeroQuestion(names: readonly string[]): string {
  const what = names.length === 1 ? names[0]! : `${names.length} workloads (${names.join(', ')})`;
  return `Scale ${what} to 0 replicas? Every pod of ${names.length === 1 ? 'it' : 'them'} stops.`;
}

export interface ScaleOutcome {
  scaled: string[];
  failed: { name: string; reason: string }[];
}

// Scales every workload, each on its own: one refusal stops none of the others.
export async function scaleEach<T>(objects: readonly T[], nameOf: (object: T) => string, scaleOne: (object: T) => Promise<void>): Promise<ScaleOutcome> {
  const settled = await Promise.allSettled(objects.map((object) => scaleOne(object)));
  const outcome: ScaleOutcome = { scaled: [], failed: [] };
  settled.forEach((result, i) => {
    const name = nameOf(objects[i]!);
    if (result.status === 'fulfilled') outcome.scaled.push(name);
    else outcome.failed.push({ name, reason: result.reason instanceof Error && result.reason.message ? result.reason.message : String(result.reason) });
  });
  return outcome;
}

// "Scaled web, api. Not scaled: db (forbidden)": what happened to each.
export function scaleReport({ scaled, failed }: ScaleOutcome): string {
  const done = scaled.length ? `Scaled ${scaled.join(', ')}. ` : '';
  return `${done}Not scaled: ${failed.map(({ name, reason }) => `${name} (${reason})`).join('; ')}`;
}
