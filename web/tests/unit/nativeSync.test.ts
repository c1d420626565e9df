// @vitest-environment jsdom
// The sync's long poll through the program: which requests go that way, what the program's
// answer becomes, and that the page asks the homeserver itself whenever the program does not
// answer with a 200.
import { afterEach, describe, expect, it, vi } from "vitest";
import { homeserverFetch } from "../../src/client/homeserverFetch";
import { nativeSync, nativeSyncAsk } from "../../src/client/nativeSync";

const HS = "https://matrix.example.org";
const POLL = `${HS}/_matrix/client/v3/sync?filter=0&since=s41&timeout=30000`;

// An XMLHttpRequest that answers as told once sent; `sent` holds each request made.
class FakeRequest {
  static sent: FakeRequest[] = [];
  static answer: (r: FakeRequest) => void = () => undefined;
  method = "";
  url = "";
  headers: Record<string, string> = {};
  responseType = "";
  status = 0;
  response: ArrayBuffer | null = null;
  contentType: string | null = null;
  aborted = false;
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  open(method: string, url: string) {
    this.method = method;
    this.url = url;
  }
  setRequestHeader(name: string, value: string) {
    this.headers[name] = value;
  }
  getResponseHeader(name: string) {
    return name === "Content-Type" ? this.contentType : null;
  }
  send() {
    FakeRequest.sent.push(this);
    FakeRequest.answer(this);
  }
  abort() {
    this.aborted = true;
    this.onabort?.();
  }
  // Answers with `status` and `body`.
  load(status: number, body: string) {
    this.status = status;
    this.response = new TextEncoder().encode(body).buffer as ArrayBuffer;
    this.contentType = "application/json";
    this.onload?.();
  }
}
const makeRequest = () => new FakeRequest() as unknown as XMLHttpRequest;

afterEach(() => {
  FakeRequest.sent = [];
  FakeRequest.answer = () => undefined;
  vi.unstubAllGlobals();
  delete (window as { __ZORV__?: unknown }).__ZORV__;
});

describe("which requests the program holds", () => {
  it.each([
    ["a long poll from a position", POLL, "GET", `zorv-sync://homeserver/_matrix/client/v3/sync?filter=0&since=s41&timeout=30000`, HS],
    ["one of the r0 API, below a base path", `${HS}/matrix/_matrix/client/r0/sync?since=s1&timeout=5`, undefined, "zorv-sync://homeserver/_matrix/client/r0/sync?since=s1&timeout=5", `${HS}/matrix`],
    ["the first sync, which has no position", `${HS}/_matrix/client/v3/sync?timeout=0`, "GET", null, null],
    ["a poll that does not wait", `${HS}/_matrix/client/v3/sync?since=s41&timeout=0`, "GET", null, null],
    ["another request", `${HS}/_matrix/client/v3/rooms/!r/messages?since=s41&timeout=30000`, "GET", null, null],
    ["a sync that is not a GET", POLL, "POST", null, null],
  ])("%s", (_, url, method, target, homeserver) => {
    const ask = nativeSyncAsk(new URL(url), method ? { method } : undefined);
    expect(ask).toEqual(target === null ? null : { target, homeserver });
  });
});

describe("the program's answer", () => {
  const ask = nativeSyncAsk(new URL(POLL))!;

  it("is the response of a 200, sent with the page's token, where the page meant it for", async () => {
    FakeRequest.answer = (r) => r.load(200, `{"next_batch":"s42"}`);
    const response = await nativeSync(ask, { headers: { Authorization: "Bearer tok", Accept: "application/json", "X-Other": "1" } }, makeRequest);
    expect(response?.status).toBe(200);
    expect(await response?.json()).toEqual({ next_batch: "s42" });
    const [sent] = FakeRequest.sent;
    expect(sent.method).toBe("GET");
    expect(sent.headers).toEqual({ Authorization: "Bearer tok", Accept: "application/json", "Zorv-Homeserver": HS });
  });

  it.each([
    ["an error status", (r: FakeRequest) => r.load(401, `{"errcode":"M_UNKNOWN_TOKEN"}`)],
    ["a failed request", (r: FakeRequest) => r.onerror?.()],
  ])("is none after %s", async (_, answer) => {
    FakeRequest.answer = answer;
    expect(await nativeSync(ask, undefined, makeRequest)).toBeNull();
  });

  it("rejects as a fetch does when the request is aborted, and ends the program's request", async () => {
    const controller = new AbortController();
    const answer = nativeSync(ask, { signal: controller.signal }, makeRequest);
    controller.abort();
    await expect(answer).rejects.toMatchObject({ name: "AbortError" });
    expect(FakeRequest.sent[0].aborted).toBe(true);
    const before = FakeRequest.sent.length;
    await expect(nativeSync(ask, { signal: controller.signal }, makeRequest)).rejects.toMatchObject({ name: "AbortError" });
    expect(FakeRequest.sent.length).toBe(before);
  });
});

describe("the chat client's requests in the program", () => {
  it("take the program's answer, and the homeserver's own where the program gave none", async () => {
    (window as { __ZORV__?: unknown }).__ZORV__ = {};
    vi.stubGlobal("XMLHttpRequest", FakeRequest);
    const fetched: string[] = [];
    vi.stubGlobal("fetch", async (input: string) => {
      fetched.push(input);
      return new Response(`{"errcode":"M_UNKNOWN_TOKEN"}`, { status: 401, headers: { "Content-Type": "application/json" } });
    });
    const init = { headers: { Authorization: "Bearer tok", Accept: "application/json" } };

    FakeRequest.answer = (r) => r.load(200, `{"next_batch":"s42"}`);
    const held = await homeserverFetch(POLL, init);
    expect(await held.json()).toEqual({ next_batch: "s42" });
    expect(fetched).toEqual([]);

    FakeRequest.answer = (r) => r.load(401, `{"errcode":"M_UNKNOWN_TOKEN"}`);
    const own = await homeserverFetch(POLL, init);
    expect(own.status).toBe(401);
    expect(await own.json()).toEqual({ errcode: "M_UNKNOWN_TOKEN" });
    expect(fetched).toEqual([POLL]);
  });
});
