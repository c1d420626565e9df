// The chat client's requests to its homeserver. A JSON answer of the client-server API is read as
// it streams, in slices with the page let breathe between them, and weighed event by event
// (oversizedEvents.ts) before the SDK parses it: an oversized event costs neither a frozen page nor
// the memory to hold it, and never reaches the SDK's stores. An answer far over any sane size
// fails with a text that says so.
import { isDesktopApp } from "../native/bridge";
import { nativeSync, nativeSyncAsk } from "./nativeSync";
import { AnswerTooLarge, EventTrimmer, eventPlaces, type TrimmedAnswer } from "./oversizedEvents";

// Bytes read of one answer, oversized events included.
export const ANSWER_READ_MAX_BYTES = 256 * 1024 * 1024;
// Bytes kept of one answer once its oversized events are out: what the SDK parses at once.
export const ANSWER_KEPT_MAX_BYTES = 64 * 1024 * 1024;
const SLICE_BYTES = 256 * 1024;
// Work on the page's thread between two breaths.
const BREATH_MS = 8;

export { AnswerTooLarge };

const breathe = (): Promise<void> => {
  const scheduler = (globalThis as { scheduler?: { yield?: () => Promise<void> } }).scheduler;
  if (scheduler?.yield) return scheduler.yield();
  return new Promise((resolve) => setTimeout(resolve, 0));
};

function requestUrl(input: RequestInfo | URL): URL | null {
  try {
    return new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
  } catch {
    return null;
  }
}

function wantsJson(init: RequestInit | undefined): boolean {
  const headers = new Headers(init?.headers);
  return (headers.get("Accept") ?? "").includes("application/json");
}

const MIB = 1024 * 1024;

// The answer's body, read with its oversized events out.
export async function trimmedBody(response: Response, pathname: string, { readMax = ANSWER_READ_MAX_BYTES, keptMax = ANSWER_KEPT_MAX_BYTES } = {}): Promise<TrimmedAnswer> {
  const tooLarge = `The server's answer is larger than ${Math.round(readMax / MIB)} MiB`;
  const declared = Number(response.headers.get("Content-Length"));
  if (response.headers.has("Content-Length") && Number.isFinite(declared) && declared > readMax) {
    void response.body?.cancel().catch(() => undefined);
    throw new AnswerTooLarge(tooLarge);
  }
  const trimmer = new EventTrimmer(response.ok ? eventPlaces(pathname) : [], keptMax);
  const reader = response.body?.getReader();
  if (!reader) return { bytes: new Uint8Array(0), oversized: 0 };
  let read = 0;
  let since = performance.now();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      read += value.byteLength;
      if (read > readMax) throw new AnswerTooLarge(tooLarge);
      for (let at = 0; at < value.length; at += SLICE_BYTES) {
        trimmer.push(value.subarray(at, at + SLICE_BYTES));
        if (performance.now() - since > BREATH_MS) {
          await breathe();
          since = performance.now();
        }
      }
    }
  } catch (error) {
    void reader.cancel().catch(() => undefined);
    throw error;
  }
  return trimmer.finish();
}

// The answer, from the program where it holds the sync's long poll, else from the network.
async function answer(url: URL | null, input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const ask = url && (typeof input === "string" || input instanceof URL) && typeof window !== "undefined" && isDesktopApp() ? nativeSyncAsk(url, init) : null;
  const held = ask ? await nativeSync(ask, init) : null;
  return held ?? fetch(input, init);
}

// A fetch for the SDK (its `fetchFn`): answers of the client-server API come back trimmed, others
// (media, other servers, answers not asked as JSON) as they are.
export async function homeserverFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const url = requestUrl(input);
  const response = await answer(url, input, init);
  if (!url || !url.pathname.startsWith("/_matrix/client/") || url.pathname.includes("/media/") || !wantsJson(init) || !response.body) return response;
  const { bytes, oversized } = await trimmedBody(response, url.pathname);
  if (oversized) console.warn(`[homeserver] ${oversized} oversized event(s) of ${url.pathname} were left out`);
  const headers = new Headers(response.headers);
  headers.delete("Content-Length");
  headers.delete("Content-Encoding");
  return new Response(bytes, { status: response.status, statusText: response.statusText, headers });
}

// The text of a sync error that came of an answer too large, or null.
export function tooLargeText(error: unknown): string | null {
  for (let e = error; e instanceof Error; e = e.cause) if (e instanceof AnswerTooLarge) return e.message;
  return null;
}
