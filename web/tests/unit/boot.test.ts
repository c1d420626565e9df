import { afterEach, describe, expect, it, vi } from "vitest";
import { accountMediaAuth, chooseActiveAccount } from "../../src/boot/account";
import { callPageAssets, loadedAssets } from "../../src/boot/assetsMessage";
import { loadPart } from "../../src/boot/lazy";
import { SDK_MODULE_FAILED, compileSdkModule, type WasmCompiler } from "../../src/boot/sdkModule";
import { answerUserinfo } from "../../src/boot/serviceWorker";

const storage = (values: Record<string, string>) => ({ getItem: (key: string) => values[key] ?? null });
const sessions = (ids: string[]) => JSON.stringify(Object.fromEntries(ids.map((id) => [id, { session: {} }])));

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("active account", () => {
  it.each([
    [{}, null],
    [{ mx_session_v3: "not json" }, null],
    [{ mx_session_v3: "[]" }, null],
    [{ mx_session_v3: sessions([]) }, null],
    [{ mx_session_v3: sessions(["@a:x", "@b:x"]) }, "@a:x"],
    [{ mx_session_v3: sessions(["@a:x", "@b:x"]), "zorv-active-account": "@b:x" }, "@b:x"],
    [{ mx_session_v3: sessions(["@a:x", "@b:x"]), "zorv-active-account": "@gone:x" }, "@a:x"],
    [{ mx_session_v3: sessions(["@a:x"]), "zorv-active-account": "toString" }, "@a:x"],
  ])("%j gives %j", (values, expected) => {
    expect(chooseActiveAccount(storage(values))).toBe(expected);
  });

  it("reads the token and homeserver for media; a marked entry without token gives none", () => {
    const kept = {
      "@a:x": { session: { accessToken: "tok", homeserverUrl: "https://hs.x" } },
      "@b:x": { session: { accessToken: "", homeserverUrl: "https://hs.x" }, secrets: "keychain" },
    };
    const values = storage({ mx_session_v3: JSON.stringify(kept) });
    expect(accountMediaAuth(values, "@a:x")).toEqual({ accessToken: "tok", homeserver: "https://hs.x" });
    expect(accountMediaAuth(values, "@b:x")).toBeNull();
    expect(accountMediaAuth(values, "@c:x")).toBeNull();
  });
});

describe("SDK module compilation", () => {
  function compiler() {
    const module = {} as WebAssembly.Module;
    return {
      module,
      compiler: {
        compile: vi.fn(async () => module),
        compileStreaming: vi.fn(async () => module),
      } satisfies WasmCompiler,
    };
  }

  it.each([
    ["application/wasm", "compileStreaming"],
    ["application/octet-stream", "compile"],
    ["application/wasm; charset=binary", "compile"],
  ] as const)("content type %s compiles with %s", async (type, used) => {
    vi.stubGlobal("window", {});
    const { module, compiler: c } = compiler();
    const response = new Response(new Uint8Array([0, 97, 115, 109]), { headers: { "Content-Type": type } });
    expect(await compileSdkModule(Promise.resolve(response), c, vi.fn())).toBe(module);
    expect(c[used]).toHaveBeenCalledTimes(1);
    expect((globalThis as unknown as { window: Window }).window.__zorvStage).toBe("compile");
  });

  it.each([
    ["a failed download", () => Promise.reject(new TypeError("offline"))],
    ["a server error", async () => new Response("", { status: 500 })],
    ["no early fetch", undefined],
  ])("gives nothing and logs on %s", async (_, wasm) => {
    vi.stubGlobal("window", {});
    const log = vi.fn();
    const { compiler: c } = compiler();
    expect(await compileSdkModule(wasm?.(), c, log)).toBeNull();
    expect(log).toHaveBeenCalledWith(SDK_MODULE_FAILED, expect.anything());
    expect((globalThis as unknown as { window: Window }).window.__zorvStage).toBe("compile");
  });

  // The body read whole is compiled into a module that keeps its own copy: held until the next
  // full collection, it would stay resident beside the module for minutes in a quiet chat.
  it.each([
    ["compiles", async () => ({}) as WebAssembly.Module],
    ["does not compile", async () => Promise.reject(new Error("bad"))],
  ])("lets go of the body it read whole once it %s", async (_, compiled) => {
    vi.stubGlobal("window", {});
    const handed: ArrayBuffer[] = [];
    const c = {
      compile: vi.fn(async (bytes: BufferSource) => {
        handed.push(bytes as ArrayBuffer);
        expect((bytes as ArrayBuffer).byteLength).toBe(4);
        return compiled();
      }),
      compileStreaming: vi.fn(),
    };
    await compileSdkModule(Promise.resolve(new Response(new Uint8Array([0, 97, 115, 109]))), c, vi.fn());
    expect(handed).toHaveLength(1);
    expect(handed[0].byteLength).toBe(0);
  });

  it("gives nothing when the module does not compile", async () => {
    vi.stubGlobal("window", {});
    const log = vi.fn();
    const c = { compile: vi.fn(async () => Promise.reject(new Error("bad"))), compileStreaming: vi.fn() };
    expect(await compileSdkModule(Promise.resolve(new Response("x")), c, log)).toBeNull();
    expect(log).toHaveBeenCalledTimes(1);
  });
});

describe("lazy parts", () => {
  it("tries a failed import once more after 1 s", async () => {
    const load = vi.fn().mockRejectedValueOnce(new Error("dropped")).mockResolvedValueOnce("part");
    const wait = vi.fn(async () => {});
    const notify = vi.fn();
    expect(await loadPart(load, { wait, notify })).toBe("part");
    expect(wait).toHaveBeenCalledWith(1000);
    expect(notify).not.toHaveBeenCalled();
  });

  it("shows the notice when the second try fails too", async () => {
    const load = vi.fn().mockRejectedValue(new Error("gone"));
    const notify = vi.fn();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await loadPart(load, { wait: async () => {}, notify })).toBeNull();
    expect(load).toHaveBeenCalledTimes(2);
    expect(notify).toHaveBeenCalledTimes(1);
  });
});

describe("assets message", () => {
  it("names the call page's scripts and style sheets", () => {
    const page = `<script type="module" src="/assets/call-AbCd_-12.js"></script>
      <link rel="modulepreload" href="/assets/shared-12345678.js"><link rel="stylesheet" href='/assets/call-x1234567.css'>
      <link rel="icon" href="/favicon.ico"><img src="/assets/pic-12345678.png">`;
    expect(callPageAssets(page)).toEqual(["/assets/call-AbCd_-12.js", "/assets/shared-12345678.js", "/assets/call-x1234567.css"]);
  });

  it("keeps the same-origin /assets/ resources the page loaded", () => {
    const origin = "http://127.0.0.1:14520";
    const entries = [
      { name: `${origin}/assets/main-12345678.js` },
      { name: `${origin}/assets/main-12345678.js` },
      { name: `${origin}/zorv.svg` },
      { name: "https://hs.example/assets/x.js" },
      { name: "not a url" },
    ];
    expect(loadedAssets(entries, origin)).toEqual(["/assets/main-12345678.js"]);
  });
});

describe("userinfo answers", () => {
  function container() {
    const listeners: ((event: MessageEvent) => void)[] = [];
    return {
      controller: null,
      addEventListener: (_: string, listener: (event: MessageEvent) => void) => listeners.push(listener),
      removeEventListener: vi.fn(),
      deliver: (event: Partial<MessageEvent>) => listeners.forEach((listener) => listener(event as MessageEvent)),
    };
  }
  const ORIGIN = "http://127.0.0.1:14520";
  const auth = { accessToken: "tok", homeserver: "https://hs.x" };

  it.each([
    ["its own origin with an account", ORIGIN, auth, true],
    ["another origin", "https://evil.example", auth, false],
    ["no active account", ORIGIN, null, false],
  ])("answers %s: %s", (_, origin, current, answered) => {
    const c = container();
    const source = { postMessage: vi.fn() };
    answerUserinfo(c as unknown as ServiceWorkerContainer, ORIGIN, () => current);
    c.deliver({ data: { type: "userinfo", responseKey: "k1" }, origin, source: source as unknown as ServiceWorker });
    c.deliver({ data: { type: "assets" }, origin: ORIGIN, source: source as unknown as ServiceWorker });
    if (answered) expect(source.postMessage).toHaveBeenCalledWith({ responseKey: "k1", ...auth });
    else expect(source.postMessage).not.toHaveBeenCalled();
  });
});

describe("new builds in a browser", async () => {
  const { BUILD_ID, newerBuildServed } = await import("../../src/update");
  const answer = (body: unknown, status = 200) => vi.fn(async () => new Response(JSON.stringify(body), { status }));

  it.each([
    ["the same build", answer({ build: "testbuil" }), false],
    ["another build", answer({ build: "Xy12_-ab" }), true],
    ["a record without a build", answer({}), false],
    ["a server error", answer({ build: "Xy12_-ab" }, 500), false],
    ["no answer", vi.fn(async () => Promise.reject(new TypeError("offline"))), false],
  ])("%s", async (_, fetcher, newer) => {
    expect(BUILD_ID).toBe("testbuil");
    expect(await newerBuildServed(fetcher as unknown as typeof fetch)).toBe(newer);
    expect(fetcher).toHaveBeenCalledWith("/version.json", { cache: "no-store" });
  });
});
