// The first sync of a new session, and the filter the sync makes for its later requests, asked as
// soon as the server's versions are in (the filter follows from them) instead of once the sync has
// prepared: its push rules, its options kept, its filter made on the server, each waited for in
// turn. The sync's own first request takes this answer when it asks for the same, and asks the
// server itself otherwise; so does its making of the filter. A first sync only
// reads what the account holds (it is a later one, from its position, that tells the server what
// was received), so an answer not taken is let go without harm.
import { Filter, Method, type MatrixClient } from "matrix-js-sdk";
import { Feature, ServerSupport } from "matrix-js-sdk/lib/feature";

type Params = Record<string, unknown>;
type Request = MatrixClient["http"]["authedRequest"];

// The filter the sync makes on the server for its later requests; the first one sends it inline
// with a limit on each room's events.
function syncFilter(client: Pick<MatrixClient, "getSafeUserId" | "canSupport">): Filter {
  const filter = new Filter(client.getSafeUserId());
  if (client.canSupport.get(Feature.ThreadUnreadNotifications) !== ServerSupport.Unsupported) filter.setUnreadThreadNotifications(true);
  return filter;
}

// What the sync sends with its first request, but the mark that keeps caches from answering it.
export function firstSyncParams(client: Pick<MatrixClient, "getSafeUserId" | "canSupport">, timelineLimit: number): Params {
  const filter = syncFilter(client);
  filter.setTimelineLimit(timelineLimit);
  return { filter: JSON.stringify(filter.getDefinition()), timeout: 0, "org.matrix.msc4222.use_state_after": true };
}

// The sync's filter made on the server ahead; its own making of it takes this answer when it makes
// the same.
function makeFilterAhead(client: MatrixClient): void {
  const make = client.createFilter.bind(client);
  const definition = syncFilter(client).getDefinition();
  const made = make(definition);
  made.catch(() => undefined);
  client.createFilter = (asked) => {
    client.createFilter = make;
    return JSON.stringify(asked) === JSON.stringify(definition) ? made : make(asked);
  };
}

function sameParams(asked: Params, ahead: Params): boolean {
  const { _cacheBuster: _, ...rest } = asked;
  const keys = Object.keys(rest);
  return keys.length === Object.keys(ahead).length && keys.every((key) => rest[key] === ahead[key]);
}

function abortable<T>(answer: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
  if (!signal) return answer;
  return Promise.race([answer, new Promise<never>((_, reject) => {
    if (signal.aborted) reject(signal.reason);
    signal.addEventListener("abort", () => reject(signal.reason), { once: true });
  })]);
}

// `versions`: the client's first getVersions(), which settles once it has read them.
export function askFirstSyncAhead(client: MatrixClient, timelineLimit: number, versions: Promise<unknown>): void {
  const http = client.http;
  const request = http.authedRequest.bind(http) as Request;
  let asked = false;
  let ahead: { params: Params; answer: Promise<unknown> } | null = null;
  void versions.then(() => {
    if (asked) return;
    makeFilterAhead(client);
    const params = firstSyncParams(client, timelineLimit);
    // The sync's own limit on waiting for it.
    const answer = request(Method.Get, "/sync", { ...params, _cacheBuster: Date.now() } as never, undefined, { localTimeoutMs: 80_000 });
    answer.catch(() => undefined);
    ahead = { params, answer };
  }, () => undefined);
  http.authedRequest = ((method: Method, path: string, params?: Params, body?: unknown, opts?: { abortSignal?: AbortSignal }) => {
    if (method === Method.Get && path === "/sync") {
      asked = true;
      http.authedRequest = request;
      if (ahead && params && params.since === undefined && sameParams(params, ahead.params)) return abortable(ahead.answer, opts?.abortSignal);
    }
    return request(method, path, params as never, body as never, opts as never);
  }) as Request;
}
