// The sync's long poll through the program (the "zorv-sync:" scheme) instead of the web engine's
// network: while one of the page's own requests is pending, the engine wakes four times a second
// to report its load state, and an idle program never sleeps. Only a poll that waits on the server
// (from a position, with a timeout) goes this way. Whatever the program does not answer with a 200
// the page asks the homeserver itself, which gives it the real status and body.
const SYNC_PATH = /^(.*)\/_matrix\/client\/(v3|r0)\/sync$/;

export interface NativeSyncAsk {
  target: string;
  // Where the page means the request for: the program sends it nowhere else.
  homeserver: string;
}

// The program's address for the request, or null where it is not such a poll.
export function nativeSyncAsk(url: URL, init?: RequestInit): NativeSyncAsk | null {
  if ((init?.method ?? "GET").toUpperCase() !== "GET") return null;
  const path = SYNC_PATH.exec(url.pathname);
  if (!path) return null;
  const timeout = Number(url.searchParams.get("timeout"));
  if (!url.searchParams.has("since") || !(timeout > 0)) return null;
  return { target: `zorv-sync://homeserver/_matrix/client/${path[2]}/sync${url.search}`, homeserver: `${url.origin}${path[1]}` };
}

const abortError = () => new DOMException("The operation was aborted.", "AbortError");

// The program's answer as a response, or null where the page should ask itself. An abort of the
// request's signal rejects, as a fetch does.
export function nativeSync(ask: NativeSyncAsk, init: RequestInit | undefined, makeRequest: () => XMLHttpRequest = () => new XMLHttpRequest()): Promise<Response | null> {
  const signal = init?.signal ?? undefined;
  if (signal?.aborted) return Promise.reject(abortError());
  return new Promise((resolve, reject) => {
    const request = makeRequest();
    const onAbort = () => request.abort();
    const settle = (then: () => void) => {
      signal?.removeEventListener("abort", onAbort);
      then();
    };
    request.open("GET", ask.target);
    const headers = new Headers(init?.headers);
    for (const name of ["Authorization", "Accept"]) {
      const value = headers.get(name);
      if (value !== null) request.setRequestHeader(name, value);
    }
    request.setRequestHeader("Zorv-Homeserver", ask.homeserver);
    request.responseType = "arraybuffer";
    request.onload = () =>
      settle(() => {
        if (request.status !== 200) return resolve(null);
        const type = request.getResponseHeader("Content-Type") ?? "application/json";
        resolve(new Response(request.response as ArrayBuffer, { status: 200, headers: { "Content-Type": type } }));
      });
    request.onerror = () => settle(() => resolve(null));
    request.onabort = () => settle(() => reject(abortError()));
    signal?.addEventListener("abort", onAbort, { once: true });
    request.send();
  });
}
