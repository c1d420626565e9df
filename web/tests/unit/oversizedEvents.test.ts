// @vitest-environment jsdom
// The weighing of a homeserver's answers: oversized events leave them and the answer stays sound,
// in every split of the stream, and everything else passes as it came; texts others chose are
// drawn cut.
import { describe, expect, it } from "vitest";
import { AnswerTooLarge, trimmedBody } from "../../src/client/homeserverFetch";
import { messageSummary } from "../../src/client/messageSummary";
import { EVENT_MAX_BYTES, EventTrimmer, TOO_LARGE_TYPE, eventPlaces } from "../../src/client/oversizedEvents";
import { cutText } from "../../src/client/shownText";
import { TOO_LARGE_TEXT } from "../../src/client/timeline";

const ROOM = "!r:zorv.test";
const message = (id: string, body: string, extra: Record<string, unknown> = {}) => ({
  type: "m.room.message", sender: "@bob:zorv.test", content: { msgtype: "m.text", body }, origin_server_ts: 1700, unsigned: {}, event_id: id, ...extra,
});
const big = (n: number) => "x".repeat(n);
const stub = (id: string, bytes: number) => ({
  type: TOO_LARGE_TYPE, event_id: id, sender: "@bob:zorv.test", origin_server_ts: 1700, content: { bytes, type: "m.room.message" }, unsigned: {},
});
const weight = (event: unknown) => new TextEncoder().encode(JSON.stringify(event)).length;

const sync = (timeline: unknown[], state: unknown[] = []) => ({
  next_batch: "s42",
  rooms: { join: { [ROOM]: { timeline: { events: timeline, limited: false, prev_batch: "p1" }, state: { events: state } } }, invite: {}, leave: {} },
  account_data: { events: [] },
});

// Runs `text` through the trimmer in slices of `slice` bytes.
function trim(pathname: string, text: string, slice: number, keptMax = 1 << 30): { json: unknown; oversized: number } {
  const trimmer = new EventTrimmer(eventPlaces(pathname), keptMax);
  const bytes = new TextEncoder().encode(text);
  for (let at = 0; at < bytes.length; at += slice) trimmer.push(bytes.subarray(at, at + slice));
  const { bytes: out, oversized } = trimmer.finish();
  return { json: JSON.parse(new TextDecoder().decode(out)), oversized };
}

const SLICES = [1, 7, 4096, 1 << 20];
// The answer is written with spaces in slices of 7: a stand-in then weighs those too.
const PRETTY = 7;
const anyWeight = (value: unknown): unknown => {
  if (Array.isArray(value)) return value.map(anyWeight);
  if (!value || typeof value !== "object") return value;
  const out = Object.fromEntries(Object.entries(value).map(([k, v]) => [k, anyWeight(v)]));
  return out.type === TOO_LARGE_TYPE ? { ...out, content: { ...(out.content as object), bytes: expect.any(Number) } } : out;
};

describe("oversized events of an answer", () => {
  const name = { type: "m.room.name", state_key: "", sender: "@bob:zorv.test", content: { name: big(EVENT_MAX_BYTES) }, event_id: "$name" };
  const ordinary = message("$b", "ordinary, with \"quotes\", \\ and \u00e9 \ud83d\ude00");
  const cases: { what: string; path: string; answer: unknown; want: unknown; oversized: number }[] = [
    {
      what: "a sync's timeline: the big one stood in for, the others whole, the next batch kept",
      path: "/_matrix/client/v3/sync",
      answer: sync([message("$a", "before"), message("$big", big(200_000)), ordinary]),
      want: sync([message("$a", "before"), stub("$big", weight(message("$big", big(200_000)))), ordinary]),
      oversized: 1,
    },
    {
      what: "oversized room state is left out, its neighbours stay",
      path: "/_matrix/client/v3/sync",
      answer: sync([], [name, { ...name, content: { name: "Fine" }, event_id: "$fine" }]),
      want: sync([], [{ ...name, content: { name: "Fine" }, event_id: "$fine" }]),
      oversized: 1,
    },
    {
      what: "an event just at the limit passes, the server's own additions weighed apart",
      path: "/_matrix/client/v3/sync",
      answer: sync([message("$fit", big(EVENT_MAX_BYTES - 300), { unsigned: { "m.relations": { note: big(60_000) } } })]),
      want: sync([message("$fit", big(EVENT_MAX_BYTES - 300), { unsigned: { "m.relations": { note: big(60_000) } } })]),
      oversized: 0,
    },
    {
      what: "huge additions of the server are too much as well",
      path: "/_matrix/client/v3/sync",
      answer: sync([message("$u", "hi", { unsigned: { junk: big(100_000) } })]),
      want: sync([stub("$u", weight(message("$u", "hi", { unsigned: { junk: big(100_000) } })))]),
      oversized: 1,
    },
    {
      what: "a big event without an id is left out, a big string in an events array too",
      path: "/_matrix/client/v3/sync",
      answer: sync([{ type: "m.room.message", content: { body: big(70_000) } }, big(70_000), message("$c", "after")]),
      want: sync([message("$c", "after")]),
      oversized: 2,
    },
    {
      what: "keys written with escapes name the same places",
      path: "/_matrix/client/v3/sync",
      answer: JSON.parse(JSON.stringify(sync([message("$big", big(70_000))])).replace('"timeline"', '"tim\\u0065line"')),
      want: sync([stub("$big", weight(message("$big", big(70_000))))]),
      oversized: 1,
    },
    {
      what: "account data and receipts are no room events and pass whatever their size",
      path: "/_matrix/client/v3/sync",
      answer: { next_batch: "s1", account_data: { events: [{ type: "m.direct", content: { x: big(100_000) } }] } },
      want: { next_batch: "s1", account_data: { events: [{ type: "m.direct", content: { x: big(100_000) } }] } },
      oversized: 0,
    },
    {
      what: "a room's history",
      path: "/_matrix/client/v3/rooms/!r:zorv.test/messages",
      answer: { start: "t1", end: "t2", chunk: [message("$big", big(80_000)), message("$d", "older")], state: [name] },
      want: { start: "t1", end: "t2", chunk: [stub("$big", weight(message("$big", big(80_000)))), message("$d", "older")], state: [] },
      oversized: 2,
    },
    {
      what: "an event's context, the event itself too",
      path: "/_matrix/client/v3/rooms/!r:zorv.test/context/$big",
      answer: { event: message("$big", big(80_000)), events_before: [message("$e", "e")], events_after: [] },
      want: { event: stub("$big", weight(message("$big", big(80_000)))), events_before: [message("$e", "e")], events_after: [] },
      oversized: 1,
    },
    {
      what: "an answer that is one event",
      path: "/_matrix/client/v3/rooms/!r:zorv.test/event/$big",
      answer: message("$big", big(80_000)),
      want: stub("$big", weight(message("$big", big(80_000)))),
      oversized: 1,
    },
    {
      what: "an answer that is one ordinary event",
      path: "/_matrix/client/v3/rooms/!r:zorv.test/event/$b",
      answer: ordinary,
      want: ordinary,
      oversized: 0,
    },
    {
      what: "a room's whole state",
      path: "/_matrix/client/v3/rooms/!r:zorv.test/state",
      answer: [name, { ...name, content: { name: "Fine" } }],
      want: [{ ...name, content: { name: "Fine" } }],
      oversized: 1,
    },
    {
      what: "other answers pass as they are",
      path: "/_matrix/client/v3/keys/query",
      answer: { device_keys: { chunk: [big(100_000)] } },
      want: { device_keys: { chunk: [big(100_000)] } },
      oversized: 0,
    },
  ];
  for (const c of cases) {
    it.each(SLICES)(`${c.what} (slices of %i bytes)`, (slice) => {
      const text = JSON.stringify(c.answer, null, slice === PRETTY ? 1 : undefined);
      const { json, oversized } = trim(c.path, text, slice);
      expect(json).toEqual(slice === PRETTY ? anyWeight(c.want) : c.want);
      expect(oversized).toBe(c.oversized);
    });
  }

  it("keeps no more than it may, and says so", () => {
    const text = JSON.stringify(sync(Array.from({ length: 40 }, (_, i) => message(`$${i}`, big(30_000)))));
    expect(() => trim("/_matrix/client/v3/sync", text, 4096, 1 << 20)).toThrow(AnswerTooLarge);
    expect(() => trim("/_matrix/client/v3/sync", "[".repeat(10_000), 4096)).toThrow(AnswerTooLarge);
  });

  it("reads no more of a stream than it may", async () => {
    const chunk = new Uint8Array(64 * 1024).fill(0x20);
    let sent = 0;
    const endless = new ReadableStream<Uint8Array>({ pull: (c) => { sent += 1; c.enqueue(chunk); } });
    await expect(trimmedBody(new Response(endless), "/_matrix/client/v3/sync", { readMax: 1 << 20 })).rejects.toThrow(/larger than 1 MiB/);
    expect(sent).toBeLessThan(40);
    const declared = new Response("{}", { headers: { "Content-Length": String(2 << 20) } });
    await expect(trimmedBody(declared, "/_matrix/client/v3/sync", { readMax: 1 << 20 })).rejects.toThrow(AnswerTooLarge);
  });
});

describe("texts others chose, as drawn", () => {
  it.each([
    ["short", 10, "short"],
    ["exactly ten", 11, "exactly ten"],
    ["a name far too long", 6, "a name…"],
    // A pair of surrogates stays whole: five faces are five characters.
    ["😀😀😀😀😀", 5, "😀😀😀😀😀"],
    ["😀😀😀😀😀😀", 5, "😀😀😀😀😀…"],
  ])("%s cut to %i", (text, max, shown) => {
    expect(cutText(text, max)).toBe(shown);
  });

  it("a stand-in says what it is in the room list and in notices", () => {
    const standIn = { getType: () => TOO_LARGE_TYPE, isDecryptionFailure: () => false, decryptionFailureReason: null, getContent: <T>() => ({ bytes: 1 }) as T };
    expect(messageSummary(standIn)).toBe(TOO_LARGE_TEXT);
  });
});
