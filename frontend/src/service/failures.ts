// The page's failure conventions: each call turns a failed reply into one
// error text in one of three ways.

// The reply's body as text after a fixed prefix ("Failed to proxy request: ").
export async function replyTextFailure(prefix: string, response: Response): Promise<Error> {
  return new Error(prefix + (await safeText(response)));
}

// The JSON member ("error" or "message") when the reply has it, otherwise
// "<phrase> (<status>): <reply text>"; an empty member puts the status text
// in place of the reply text.
export async function jsonMemberFailure(response: Response, member: string, phrase: string): Promise<Error> {
  const text = await safeText(response);
  const parsed = parseJson(text);
  if (parsed.ok && isRecord(parsed.value) && member in parsed.value) {
    const value = parsed.value[member];
    if (value !== undefined && value !== null && value !== '') return new Error(String(value));
    return new Error(`${phrase} (${response.status}): ${response.statusText}`);
  }
  return new Error(`${phrase} (${response.status}): ${text}`);
}

// The "error" member of a JSON reply ({"error": "Unknown error"} when the reply
// is not JSON), else "<phrase> (<status>)".
export async function errorMemberOrStatus(response: Response, phrase: string): Promise<Error> {
  const parsed = parseJson(await safeText(response));
  const body = parsed.ok && isRecord(parsed.value) ? parsed.value : { error: 'Unknown error' };
  const error = body.error;
  return new Error(typeof error === 'string' && error !== '' ? error : `${phrase} (${response.status})`);
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

async function safeText(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch {
    return '';
  }
}
