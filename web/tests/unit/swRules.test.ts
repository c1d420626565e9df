import { beforeEach, describe, expect, it, vi } from "vitest";
import { CACHE_NAME, MAX_KEPT, ShellWorker, VERSIONS_KEPT_MS, type WorkerEnv } from "../../src/sw/rules";
import { FakeCacheStorage } from "./fakeCache";

const ORIGIN = "http://127.0.0.1:14520";
const HOMESERVER = "https://hs.example";

const js = (body = "code") => new Response(body, { status: 200, headers: { "Content-Type": "text/javascript" } });
const html = (body = "<html>", status = 200) => new Response(body, { status, headers: { "Content-Type": "text/html" } });
const never = () => new Promise<never>(() => {});

function setUp(overrides: Partial<WorkerEnv> = {}) {
  const caches = new FakeCacheStorage(ORIGIN);
  const background: Promise<unknown>[] = [];
  const fetch = vi.fn<typeof globalThis.fetch>(async () => js());
  const env: WorkerEnv = {
    origin: ORIGIN,
    caches: caches as unknown as CacheStorage,
    fetch,
    askUserinfo: async () => null,
    now: () => 0,
    random: () => 0.5,
    sleep: () => Promise.resolve(),
    waitUntil: (work) => void background.push(work),
    ...overrides,
  };
  const worker = new ShellWorker(env);
  const settle = async () => {
    while (background.length) await background.shift();
  };
  return { caches, fetch: (overrides.fetch ?? fetch) as ReturnType<typeof vi.fn>, worker, settle, env };
}

const get = (path: string, init: RequestInit = {}) => new Request(new URL(path, ORIGIN), init);
const navigation = (path: string) => {
  const request = get(path);
  Object.defineProperty(request, "mode", { value: "navigate" });
  return request;
};

describe("routing", () => {
  it.each([
    ["POST to an asset", get("/assets/a-12345678.js", { method: "POST", body: "x" }), null],
    ["the SDK module", get("/assets/index_bg-Ab_-1234.wasm"), null],
    ["another asset", get("/assets/main-12345678.js"), "asset"],
    ["a navigation", navigation("/room/abc"), "page"],
    ["the root", get("/"), "page"],
    ["the call page", get("/call.html"), "page"],
    ["the logo", get("/zorv.svg"), "page"],
    ["the favicon", get("/favicon.ico"), "page"],
    ["a one-word picture", get("/logo.png"), "page"],
    ["a picture whose name is not one word", get("/icon-192.png"), null],
    ["the build record", get("/version.json"), null],
    ["the clear-cache marker", get("/_zorv/clear-cache"), null],
    ["homeserver media download", new Request(`${HOMESERVER}/_matrix/media/v3/download/s/id`), "media"],
    ["homeserver media thumbnail", new Request(`${HOMESERVER}/_matrix/media/v3/thumbnail/s/id?width=48`), "media"],
    ["other homeserver requests", new Request(`${HOMESERVER}/_matrix/client/v3/sync`), null],
  ])("%s", (_, request, rule) => {
    const { worker } = setUp();
    const spies = {
      asset: vi.spyOn(worker, "asset").mockResolvedValue(js()),
      page: vi.spyOn(worker, "page").mockResolvedValue(html()),
      media: vi.spyOn(worker, "media").mockResolvedValue(js()),
    };
    const answer = worker.route(request, "client");
    expect(answer === null).toBe(rule === null);
    for (const [name, spy] of Object.entries(spies)) expect(spy).toHaveBeenCalledTimes(name === rule ? 1 : 0);
  });
});

describe("install and activate", () => {
  it("drops the shell caches of older versions only", async () => {
    const { caches, worker } = setUp();
    for (const name of ["zorv-shell-v1", CACHE_NAME, "zorv-shell-old", "other"]) await caches.open(name);
    await worker.activate();
    expect(await caches.keys()).toEqual([CACHE_NAME, "other"]);
  });
});

describe("asset rule", () => {
  it("answers a kept file without the network", async () => {
    const { caches, fetch, worker } = setUp();
    await (await caches.open(CACHE_NAME)).put(`${ORIGIN}/assets/a-12345678.js`, js("kept"));
    expect(await (await worker.asset(get("/assets/a-12345678.js"))).text()).toBe("kept");
    expect(fetch).not.toHaveBeenCalled();
  });

  it("drops a page kept under an asset's name and asks the network", async () => {
    const { caches, fetch, worker, settle } = setUp();
    const cache = await caches.open(CACHE_NAME);
    await cache.put(`${ORIGIN}/assets/a-12345678.js`, html());
    expect(await (await worker.asset(get("/assets/a-12345678.js"))).text()).toBe("code");
    await settle();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(await (await cache.match(`${ORIGIN}/assets/a-12345678.js`))?.text()).toBe("code");
  });

  it.each([
    ["a script", "/assets/a-12345678.js", () => js(), true],
    ["a page answered for an asset", "/assets/a-12345678.js", () => html(), false],
    ["a WebAssembly module", "/assets/other-12345678.wasm", () => new Response("w", { headers: { "Content-Type": "application/wasm" } }), false],
    ["a missing file", "/assets/a-12345678.js", () => new Response("", { status: 404 }), false],
  ])("keeps %s: %s", async (_, path, answer, kept) => {
    const { caches, worker, settle } = setUp({ fetch: vi.fn(async () => answer()) });
    await worker.asset(get(path));
    await settle();
    expect((await caches.open(CACHE_NAME)).paths()).toEqual(kept ? [path] : []);
  });
});

describe("page rule", () => {
  it("keeps a navigation's answer under / and a call page's under /call.html", async () => {
    const { caches, worker, settle } = setUp({ fetch: vi.fn(async () => html()) });
    await worker.page(navigation("/room/abc"), new URL("/room/abc", ORIGIN));
    await worker.page(navigation("/call.html"), new URL("/call.html", ORIGIN));
    await worker.page(get("/zorv.svg"), new URL("/zorv.svg", ORIGIN));
    await settle();
    expect((await caches.open(CACHE_NAME)).paths()).toEqual(["/", "/call.html", "/zorv.svg"]);
  });

  const keptPage = async (caches: FakeCacheStorage) => (await caches.open(CACHE_NAME)).put(`${ORIGIN}/`, html("kept"));

  it.each([
    ["a slow line: the kept copy after the wait", () => never(), "kept"],
    ["a server error: the kept copy", async () => html("broken", 503), "kept"],
    ["no answer: the kept copy", async () => Promise.reject(new TypeError("offline")), "kept"],
    ["a client error: the network's answer", async () => html("gone", 404), "gone"],
  ])("%s", async (_, answer, expected) => {
    const { caches, worker } = setUp({ fetch: vi.fn(answer) as unknown as typeof fetch });
    await keptPage(caches);
    const response = await worker.page(navigation("/"), new URL("/", ORIGIN));
    expect(await response.text()).toBe(expected);
  });

  it("prefers a network answer that beats the wait", async () => {
    const { caches, worker } = setUp({ fetch: vi.fn(async () => html("fresh")), sleep: never });
    await keptPage(caches);
    expect(await (await worker.page(navigation("/"), new URL("/", ORIGIN))).text()).toBe("fresh");
  });

  it("answers an error without the network or a kept copy", async () => {
    const { worker } = setUp({ fetch: vi.fn(async () => Promise.reject(new TypeError("offline"))) });
    expect((await worker.page(navigation("/"), new URL("/", ORIGIN))).type).toBe("error");
  });
});

describe("pruning and the running build's files", () => {
  let env: ReturnType<typeof setUp>;
  const running = Array.from({ length: 20 }, (_, i) => `/assets/new${i}-12345678.js`);

  beforeEach(async () => {
    env = setUp({ fetch: vi.fn(async () => js("fetched")) });
    const cache = await env.caches.open(CACHE_NAME);
    await cache.put(`${ORIGIN}/`, html());
    for (let i = 0; i < 150; i++) await cache.put(`${ORIGIN}/assets/old${i}-12345678.js`, js());
    for (const path of running.slice(0, 10)) await cache.put(`${ORIGIN}${path}`, js("kept"));
  });

  it("keeps the named files, fetches those it lacks and prunes the old build first", async () => {
    const { caches, worker, fetch } = env;
    await worker.assets([...running, "https://elsewhere.example/assets/x-12345678.js", 7]);
    expect(fetch).toHaveBeenCalledTimes(10);
    const paths = (await caches.open(CACHE_NAME)).paths();
    expect(paths).toHaveLength(MAX_KEPT);
    for (const path of running) expect(paths).toContain(path);
    expect(paths).toContain("/");
    // Oldest first: the first old files went, the last ones stayed.
    expect(paths).not.toContain("/assets/old0-12345678.js");
    expect(paths).toContain("/assets/old149-12345678.js");
  });

  it("ignores failed fetches and pages answered for the named files", async () => {
    let call = 0;
    const { caches, worker } = setUp({
      fetch: vi.fn(async () => (call++ % 2 ? html() : Promise.reject(new TypeError("offline")))),
    });
    await worker.assets(running);
    expect((await caches.open(CACHE_NAME)).paths()).toEqual([]);
  });

  it("never prunes below the limit or the running build's files", async () => {
    const { caches, worker } = env;
    const cache = await caches.open(CACHE_NAME);
    await worker.assets(running.slice(0, 10));
    // 161 kept: 10 running, 150 old, and "/": one old file goes.
    expect(cache.paths()).toHaveLength(MAX_KEPT);
    await worker.assets([...(await cache.paths()).filter((p) => p.startsWith("/assets/"))]);
    expect(cache.paths()).toHaveLength(MAX_KEPT);
  });
});

describe("media rule", () => {
  const media = `${HOMESERVER}/_matrix/media/v3/thumbnail/server/id?width=48&height=48`;
  const versions = (list: string[]) => new Response(JSON.stringify({ versions: list }), { headers: { "Content-Type": "application/json" } });

  function mediaSetUp(info: unknown, versionList: string[] | null = ["v1.10", "v1.11"]) {
    let now = 0;
    const fetch = vi.fn(async (input: RequestInfo | URL) => {
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      if (url.endsWith("/_matrix/client/versions")) return versionList ? versions(versionList) : new Response("", { status: 500 });
      return new Response("image", { headers: { "Content-Type": "image/png" } });
    });
    const env = setUp({
      fetch: fetch as unknown as typeof globalThis.fetch,
      askUserinfo: async () => info as { accessToken: string; homeserver: string } | null,
      now: () => now,
    });
    const sent = () => fetch.mock.calls.map(([input]) => input as Request | string).filter((input) => typeof input !== "string");
    return { ...env, fetch, sent, advance: (ms: number) => (now += ms) };
  }

  it("rewrites to authenticated media and sends the token", async () => {
    const { worker, sent } = mediaSetUp({ accessToken: "tok", homeserver: `${HOMESERVER}/` });
    await worker.media(new Request(media), "client");
    const [request] = sent() as Request[];
    expect(request.url).toBe(`${HOMESERVER}/_matrix/client/v1/media/thumbnail/server/id?width=48&height=48`);
    expect(request.headers.get("Authorization")).toBe("Bearer tok");
  });

  it("keeps the path but sends the token to a server without authenticated media", async () => {
    const { worker, sent } = mediaSetUp({ accessToken: "tok", homeserver: HOMESERVER }, ["v1.10"]);
    await worker.media(new Request(media), "client");
    const [request] = sent() as Request[];
    expect(request.url).toBe(media);
    expect(request.headers.get("Authorization")).toBe("Bearer tok");
  });

  it.each([
    ["no answer from the page", null, ["v1.11"]],
    ["a token for another server", { accessToken: "tok", homeserver: "https://other.example" }, ["v1.11"]],
    ["a failing versions request", { accessToken: "tok", homeserver: HOMESERVER }, null],
  ])("sends the request unchanged on %s", async (_, info, list) => {
    const { worker, sent } = mediaSetUp(info, list);
    await worker.media(new Request(media), "client");
    const [request] = sent() as Request[];
    expect(request.url).toBe(media);
    expect(request.headers.get("Authorization")).toBeNull();
  });

  it("asks a server for its versions once per two hours", async () => {
    const { worker, fetch, advance } = mediaSetUp({ accessToken: "tok", homeserver: HOMESERVER });
    const versionCalls = () => fetch.mock.calls.filter(([input]) => typeof input === "string").length;
    await worker.media(new Request(media), "client");
    advance(VERSIONS_KEPT_MS - 1);
    await worker.media(new Request(media), "client");
    expect(versionCalls()).toBe(1);
    advance(1);
    await worker.media(new Request(media), "client");
    expect(versionCalls()).toBe(2);
  });
});
