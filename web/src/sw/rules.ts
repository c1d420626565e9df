// The service worker's rules, kept apart from the worker's global scope so that they can be run
// against stand-ins. Files under "/assets/" never change under their name, so a kept one is good
// for ever; pages are raced against the network; media of the homeserver get the token.

export const CACHE_NAME = "zorv-shell-v2";
export const CACHE_PREFIX = "zorv-shell-";
export const SDK_MODULE = /\/assets\/index_bg-[A-Za-z0-9_-]+\.wasm$/;
export const PAGE_WAIT_MS = 3_000;
export const MAX_KEPT = 160;
export const USERINFO_WAIT_MS = 1_000;
export const VERSIONS_KEPT_MS = 2 * 60 * 60 * 1_000;
export const MEDIA_JITTER_MS = 10;

export interface WorkerEnv {
  origin: string;
  caches: CacheStorage;
  fetch: typeof fetch;
  // Asks the page with this client id for its account; resolves with the answer or null.
  askUserinfo: (clientId: string, waitMs: number) => Promise<{ accessToken?: unknown; homeserver?: unknown } | null>;
  now: () => number;
  random: () => number;
  sleep: (ms: number) => Promise<void>;
  // Keeps the worker alive for work that outlives the answer.
  waitUntil: (work: Promise<unknown>) => void;
}

const isPage = (response: Response) => (response.headers.get("Content-Type") ?? "").includes("text/html");
const PAGE_PATH = /^\/(?:call\.html|zorv\.svg|favicon\.ico|[A-Za-z0-9_]+\.png)?$/;

export class ShellWorker {
  // The running build's files, as the page last told them; never pruned.
  private running = new Set<string>();
  private versions = new Map<string, { authenticated: boolean; at: number }>();

  constructor(private readonly env: WorkerEnv) {}

  async activate(): Promise<void> {
    for (const name of await this.env.caches.keys()) {
      if (name.startsWith(CACHE_PREFIX) && name !== CACHE_NAME) await this.env.caches.delete(name);
    }
  }

  // The answer for a request, or null when the worker leaves it to the browser.
  route(request: Request, clientId: string): Promise<Response> | null {
    if (request.method !== "GET") return null;
    const url = new URL(request.url);
    if (url.origin === this.env.origin) {
      if (SDK_MODULE.test(url.pathname)) return null;
      if (url.pathname.includes("/assets/")) return this.asset(request);
      if (request.mode === "navigate" || PAGE_PATH.test(url.pathname)) return this.page(request, url);
      return null;
    }
    if (url.pathname.startsWith("/_matrix/media/v3/download") || url.pathname.startsWith("/_matrix/media/v3/thumbnail")) {
      return this.media(request, clientId);
    }
    return null;
  }

  async asset(request: Request): Promise<Response> {
    const cache = await this.env.caches.open(CACHE_NAME);
    const kept = await cache.match(request);
    if (kept) {
      if (!isPage(kept)) return kept;
      // A page kept under an asset's name is what a server answered mid-swap: never serve it.
      await cache.delete(request);
    }
    const response = await this.env.fetch(request);
    if (response.status === 200 && !isPage(response) && !new URL(request.url).pathname.endsWith(".wasm")) {
      const copy = response.clone();
      this.env.waitUntil(cache.put(request, copy).then(() => this.prune()).catch(() => undefined));
    }
    return response;
  }

  async page(request: Request, url: URL): Promise<Response> {
    const key = request.mode === "navigate" ? (url.pathname === "/call.html" ? "/call.html" : "/") : request.url;
    const cache = await this.env.caches.open(CACHE_NAME);
    const network = this.env.fetch(request).then(
      (response) => {
        if (response.status === 200) this.env.waitUntil(cache.put(key, response.clone()).catch(() => undefined));
        return response;
      },
      () => undefined,
    );
    const kept = await cache.match(key);
    let answer: Response | undefined;
    if (kept) {
      answer = await Promise.race([network, this.env.sleep(PAGE_WAIT_MS).then(() => kept)]);
    } else {
      answer = await network;
    }
    if ((!answer || answer.status >= 500) && kept) return kept;
    return answer ?? Response.error();
  }

  async prune(): Promise<void> {
    const cache = await this.env.caches.open(CACHE_NAME);
    const keys = await cache.keys();
    let excess = keys.length - MAX_KEPT;
    for (const key of keys) {
      if (excess <= 0) break;
      const path = new URL(key.url).pathname;
      if (!path.includes("/assets/") || this.running.has(path)) continue;
      if (await cache.delete(key)) excess -= 1;
    }
  }

  // The page names the running build's files: keep each that is not kept yet, then prune.
  async assets(paths: unknown): Promise<void> {
    if (!Array.isArray(paths)) return;
    const wanted = paths.filter((p): p is string => typeof p === "string").map((p) => new URL(p, this.env.origin));
    const own = wanted.filter((url) => url.origin === this.env.origin);
    this.running = new Set(own.map((url) => url.pathname));
    const cache = await this.env.caches.open(CACHE_NAME);
    await Promise.all(
      own.map(async (url) => {
        try {
          if (await cache.match(url.href)) return;
          const response = await this.env.fetch(url.href);
          if (response.status === 200 && !isPage(response)) await cache.put(url.href, response);
        } catch {
          // Kept when it is next asked for.
        }
      }),
    );
    await this.prune();
  }

  private async authenticatedMedia(origin: string, token: string): Promise<boolean> {
    const known = this.versions.get(origin);
    if (known && this.env.now() - known.at < VERSIONS_KEPT_MS) return known.authenticated;
    const response = await this.env.fetch(`${origin}/_matrix/client/versions`, {
      headers: { Authorization: `Bearer ${token}` },
    });
    if (!response.ok) throw new Error(`versions: ${response.status}`);
    const body = (await response.json()) as { versions?: unknown };
    const authenticated = Array.isArray(body.versions) && body.versions.includes("v1.11");
    this.versions.set(origin, { authenticated, at: this.env.now() });
    return authenticated;
  }

  async media(request: Request, clientId: string): Promise<Response> {
    await this.env.sleep(this.env.random() * MEDIA_JITTER_MS);
    let outgoing: Request;
    try {
      const info = await this.env.askUserinfo(clientId, USERINFO_WAIT_MS);
      const token = typeof info?.accessToken === "string" && info.accessToken ? info.accessToken : null;
      if (typeof info?.homeserver !== "string") throw new Error("no homeserver");
      const url = new URL(request.url);
      // The token goes to the account's own homeserver only.
      if (url.origin !== new URL(info.homeserver).origin) throw new Error("another server");
      if (token && (await this.authenticatedMedia(url.origin, token))) {
        url.pathname = url.pathname.replace(/^\/_matrix\/media\/v3\//, "/_matrix/client/v1/media/");
      }
      const headers = new Headers(request.headers);
      if (token) headers.set("Authorization", `Bearer ${token}`);
      outgoing = new Request(url.href, { method: "GET", headers, mode: "cors", credentials: "omit", redirect: "follow" });
    } catch {
      return this.env.fetch(request);
    }
    return this.env.fetch(outgoing);
  }
}
