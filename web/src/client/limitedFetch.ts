// Answers of other servers (a well-known file, a call's token service), read within a time limit
// and up to a size: a server that never answers, or answers without end, costs the page a bounded
// wait and a bounded amount of memory, and the person is told which one it was. The limit holds
// even where the fetch would not heed its abort.
export const ANSWER_LIMIT_MS = 10_000;
export const ANSWER_MAX_BYTES = 64 * 1024;

export interface LimitedAnswer {
  status: number;
  ok: boolean;
  // The body as JSON; undefined when it is empty or not JSON.
  json: unknown;
}

// A failure of the limits (as opposed to a server that could not be reached or said no).
export class LimitError extends Error {}

// Settles as `work` does, or fails with `text` once `ms` have passed (calling `expired` then).
export function withinLimit<T>(work: Promise<T>, ms: number, text: string, expired?: () => void): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      expired?.();
      reject(new LimitError(text));
    }, ms);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

async function readCapped(response: Response, maxBytes: number, tooLarge: string): Promise<Uint8Array> {
  const declared = Number(response.headers.get("Content-Length"));
  if (Number.isFinite(declared) && declared > maxBytes) throw new LimitError(tooLarge);
  const reader = response.body?.getReader();
  if (!reader) return new Uint8Array(0);
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > maxBytes) {
      void reader.cancel().catch(() => undefined);
      throw new LimitError(tooLarge);
    }
    chunks.push(value);
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.byteLength;
  }
  return out;
}

// Fetches `url` and reads its JSON answer; `what` names the server in the texts of the limits
// ("the call's token service" did not answer within 10 s). Failing to reach it rejects as fetch
// does.
export function fetchLimited(url: string | URL, init: RequestInit, what: string,
  { limitMs = ANSWER_LIMIT_MS, maxBytes = ANSWER_MAX_BYTES } = {}): Promise<LimitedAnswer> {
  const abort = new AbortController();
  const work = (async () => {
    const response = await fetch(url, { ...init, signal: abort.signal });
    const bytes = await readCapped(response, maxBytes, `${what} sent an answer larger than ${Math.round(maxBytes / 1024)} KiB`);
    let json: unknown;
    try {
      json = bytes.length ? JSON.parse(new TextDecoder().decode(bytes)) : undefined;
    } catch {
      json = undefined;
    }
    return { status: response.status, ok: response.ok, json };
  })();
  // The work's own failure after the limit is of no interest to anyone.
  work.catch(() => undefined);
  return withinLimit(work, limitMs, `${what} did not answer within ${Math.round(limitMs / 1000)} s`, () => abort.abort()).finally(() => abort.abort());
}
