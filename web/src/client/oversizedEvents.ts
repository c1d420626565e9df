// A homeserver's answer weighed event by event while it streams in, before anything parses it.
// A room event is at most 65,536 bytes as a homeserver sends it; one over that (whatever server
// made it) would cost the page seconds to parse, store and draw, and gigabytes to hold. Such an
// event leaves the answer: in a timeline a small stand-in of type `TOO_LARGE_TYPE` takes its place
// (its id, sender and time kept, so that the timeline and the sync stay whole), in room state it is
// left out. Everything else of the answer passes byte for byte.
//
// Not thread-safe; one trimmer reads one answer, on the page's thread.
export const EVENT_MAX_BYTES = 65_536;
// What the server adds to an event for its reader (a bundled edit, a redaction) is weighed on its
// own, up to as much again.
const UNSIGNED_MAX_BYTES = 65_536;
export const TOO_LARGE_TYPE = "zorv.too_large";
// Nesting deeper than this is no answer of a homeserver, and would cost memory to follow.
const MAX_DEPTH = 512;

export enum Place {
  // An event in a timeline: a stand-in takes its place.
  Timeline = "timeline",
  // An event of room state: left out.
  State = "state",
}

// Where events sit in an answer: keys from the top, "*" for any key, "[]" for an array's element.
export interface EventPlace {
  path: readonly string[];
  place: Place;
}

const timeline = (...path: string[]): EventPlace => ({ path, place: Place.Timeline });
const state = (...path: string[]): EventPlace => ({ path, place: Place.State });

const SYNC: EventPlace[] = [
  timeline("rooms", "join", "*", "timeline", "events", "[]"),
  timeline("rooms", "leave", "*", "timeline", "events", "[]"),
  state("rooms", "join", "*", "state", "events", "[]"),
  state("rooms", "join", "*", "state_after", "events", "[]"),
  state("rooms", "join", "*", "org.matrix.msc4222.state_after", "events", "[]"),
  state("rooms", "leave", "*", "state", "events", "[]"),
  state("rooms", "leave", "*", "state_after", "events", "[]"),
  state("rooms", "leave", "*", "org.matrix.msc4222.state_after", "events", "[]"),
  state("rooms", "invite", "*", "invite_state", "events", "[]"),
  state("rooms", "knock", "*", "knock_state", "events", "[]"),
];
const MESSAGES = [timeline("chunk", "[]"), state("state", "[]")];
const CONTEXT = [timeline("event"), timeline("events_before", "[]"), timeline("events_after", "[]"), state("state", "[]")];
const CHUNK = [timeline("chunk", "[]")];
const EVENT = [timeline()];
const STATE = [state("[]")];

// The places of events in the answer of a client-server request, by its path.
export function eventPlaces(pathname: string): EventPlace[] {
  const rest = pathname.replace(/^\/_matrix\/client\/[^/]+/, "");
  if (rest === "/sync") return SYNC;
  if (!rest.startsWith("/rooms/")) return [];
  const [, , , what] = rest.split("/");
  switch (what) {
    case "messages": return MESSAGES;
    case "context": return CONTEXT;
    case "relations":
    case "threads": return CHUNK;
    case "members": return CHUNK.map((p) => ({ ...p, place: Place.State }));
    case "state": return rest.split("/").length === 4 ? STATE : [];
    case "event": return EVENT;
    default: return [];
  }
}

const enum Byte {
  Quote = 0x22, Backslash = 0x5c, Colon = 0x3a, Comma = 0x2c,
  OpenObject = 0x7b, CloseObject = 0x7d, OpenArray = 0x5b, CloseArray = 0x5d,
  Space = 0x20, Tab = 0x09, Newline = 0x0a, Return = 0x0d,
}

const isSpace = (b: number) => b === Byte.Space || b === Byte.Newline || b === Byte.Return || b === Byte.Tab;

// The top-level fields of an event that its stand-in keeps.
const KEPT_FIELDS = new Set(["event_id", "type", "sender", "origin_server_ts", "room_id"]);
const FIELD_MAX_BYTES = 1_024;
const KEY_MAX_BYTES = 1_024;

interface Frame {
  array: boolean;
  // Keys from the top to this container; null once deeper than any place.
  path: string[] | null;
  // Objects: the key whose value comes or is being read, and whether a key comes next.
  key: string | null;
  wantsKey: boolean;
  // Arrays whose elements are weighed: how many were written.
  weighed: boolean;
  written: number;
  // Whether a value is awaited (after "[", "," in arrays, ":" in objects).
  wantsValue: boolean;
}

// One weighed value (an event), from its first byte to the byte that ends it in its container.
interface Weighed {
  place: Place;
  element: boolean;
  frame: Frame;
  start: number;
  object: boolean;
  pieces: Uint8Array[] | null;
  pieceFrom: number;
  oversized: boolean;
  // The top-level "unsigned" value: where it began, and its weight so far.
  unsignedFrom: number;
  unsignedBytes: number;
  fields: Map<string, unknown>;
  // A kept field being read: its key, first byte and bytes.
  field: { key: string; from: number; bytes: number[] | null } | null;
}

export class AnswerTooLarge extends Error {}

export interface TrimmedAnswer {
  bytes: Uint8Array<ArrayBuffer>;
  // Events left out or stood in for.
  oversized: number;
}

export class EventTrimmer {
  private readonly stack: Frame[] = [];
  private readonly out: Uint8Array[] = [];
  private outBytes = 0;
  // Bytes of the answer before the current chunk.
  private offset = 0;
  private inString = false;
  private escaped = false;
  // A key being read: its bytes, or null when it is too long to name a place.
  private key: number[] | null | undefined;
  private weighed: Weighed | null = null;
  private copyFrom = 0;
  private copying = true;
  private oversizedCount = 0;
  private readonly maxDepthOfPlaces: number;
  // What holds the answer's own value: a container outside the stack.
  private readonly root: Frame = { array: false, path: [], key: null, wantsKey: false, weighed: false, written: 0, wantsValue: true };

  constructor(private readonly places: readonly EventPlace[], private readonly keptMaxBytes: number) {
    this.maxDepthOfPlaces = Math.max(0, ...places.map((p) => p.path.length));
  }

  push(chunk: Uint8Array): void {
    const n = chunk.length;
    let i = 0;
    this.copyFrom = 0;
    while (i < n) {
      if (this.inString) {
        i = this.readString(chunk, i);
        continue;
      }
      const b = chunk[i];
      if (isSpace(b)) {
        i += 1;
        continue;
      }
      const top = this.stack.at(-1) ?? this.root;
      if (top.wantsValue && b !== Byte.CloseArray) this.valueBegins(chunk, i, top);
      switch (b) {
        case Byte.Quote:
          this.inString = true;
          this.key = top && !top.array && top.wantsKey && this.wantsKeys() ? [] : undefined;
          i += 1;
          continue;
        case Byte.OpenObject:
        case Byte.OpenArray:
          this.open(chunk, i, b === Byte.OpenArray, top);
          break;
        case Byte.CloseObject:
        case Byte.CloseArray:
          if (top) this.valueEnds(chunk, i, top, true);
          this.stack.pop();
          break;
        case Byte.Colon:
          if (top && !top.array) {
            top.wantsKey = false;
            top.wantsValue = true;
            this.fieldBegins(i, top);
          }
          break;
        case Byte.Comma:
          if (top) {
            this.valueEnds(chunk, i, top, false);
            if (top.array) top.wantsValue = true;
            else top.wantsKey = true;
          }
          break;
        default:
          break;
      }
      i += 1;
    }
    this.chunkEnds(chunk);
    this.offset += n;
  }

  finish(): TrimmedAnswer {
    // An answer that is one event ends with it.
    if (this.weighed) this.weighedEnds(new Uint8Array(0), 0, this.weighed);
    const bytes = new Uint8Array(this.outBytes);
    let at = 0;
    for (const piece of this.out) {
      bytes.set(piece, at);
      at += piece.length;
    }
    this.out.length = 0;
    return { bytes, oversized: this.oversizedCount };
  }

  private wantsKeys(): boolean {
    const w = this.weighed;
    // Above the events, keys name places; right inside one, they name its fields.
    if (!w) return this.stack.length <= this.maxDepthOfPlaces;
    return w.object && this.stack.length === this.depthOf(w) + 1;
  }

  private depthOf(w: Weighed): number {
    return this.stack.indexOf(w.frame) + 1;
  }

  private readString(chunk: Uint8Array, from: number): number {
    let i = from;
    const n = chunk.length;
    // The byte after a backslash that ended the last chunk; the key takes it below.
    if (this.escaped) {
      this.escaped = false;
      i += 1;
    }
    for (; i < n; i++) {
      const b = chunk[i];
      if (b === Byte.Quote || b === Byte.Backslash) break;
    }
    if (this.key && i > from) {
      if (this.key.length + (i - from) > KEY_MAX_BYTES) this.key = null;
      else for (let k = from; k < i; k++) this.key.push(chunk[k]);
    }
    if (i >= n) return n;
    if (chunk[i] === Byte.Backslash) {
      if (this.key) this.key.push(Byte.Backslash);
      if (i + 1 < n) {
        if (this.key) this.key.push(chunk[i + 1]);
        return i + 2;
      }
      this.escaped = true;
      return n;
    }
    this.inString = false;
    if (this.key !== undefined) {
      const top = this.stack.at(-1);
      if (top && !top.array) top.key = this.key ? keyText(this.key) : null;
      this.key = undefined;
    }
    return i + 1;
  }

  private open(chunk: Uint8Array, at: number, array: boolean, parent: Frame): void {
    if (this.stack.length >= MAX_DEPTH) throw new AnswerTooLarge("The server's answer is nested too deeply to be read");
    let path = this.weighed ? null : this.valuePath(parent);
    if (path && path.length > this.maxDepthOfPlaces) path = null;
    const frame: Frame = { array, path, key: null, wantsKey: !array, weighed: false, written: 0, wantsValue: array };
    if (array && path && !this.weighed && this.placeOf([...path, "[]"])) {
      frame.weighed = true;
      // The elements are written one by one, each with its own comma.
      this.copyTo(chunk, at + 1);
      this.copying = false;
    }
    this.stack.push(frame);
  }

  // The path of a value in `frame`.
  private valuePath(frame: Frame): string[] | null {
    if (frame === this.root) return [];
    return frame.path && [...frame.path, frame.array ? "[]" : (frame.key ?? "\u0000")];
  }

  private placeOf(path: readonly string[]): Place | null {
    for (const p of this.places) {
      if (p.path.length === path.length && p.path.every((key, i) => key === "*" || key === path[i])) return p.place;
    }
    return null;
  }

  // The first byte of a value in `frame`.
  private valueBegins(chunk: Uint8Array, at: number, frame: Frame): void {
    frame.wantsValue = false;
    const path = this.weighed ? null : this.valuePath(frame);
    if (!path) return;
    const place = this.placeOf(path);
    if (!place) return;
    if (!frame.array) this.copyTo(chunk, at);
    this.copying = false;
    this.weighed = {
      place, element: frame.array, frame, start: this.offset + at, object: chunk[at] === Byte.OpenObject,
      pieces: [], pieceFrom: at, oversized: false, unsignedFrom: -1, unsignedBytes: 0, fields: new Map(), field: null,
    };
  }

  // A ":" right inside a weighed event: a kept field's value, or "unsigned", follows.
  private fieldBegins(at: number, frame: Frame): void {
    const w = this.weighed;
    if (!w || !w.object || this.stack.at(this.depthOf(w)) !== frame || frame.key === null) return;
    if (frame.key === "unsigned") w.unsignedFrom = this.offset + at + 1;
    else if (KEPT_FIELDS.has(frame.key)) w.field = { key: frame.key, from: this.offset + at + 1, bytes: [] };
  }

  // The byte that ends a value in `frame` ("," or the container's close); `closes`: the close.
  private valueEnds(chunk: Uint8Array, at: number, frame: Frame, closes: boolean): void {
    const w = this.weighed;
    if (w && w.object && this.stack.at(this.depthOf(w)) === frame) this.fieldEnds(chunk, at, w);
    if (w && w.frame === frame) this.weighedEnds(chunk, at, w);
    if (closes && frame.weighed) {
      // The close of a weighed array is written as it stands.
      this.copying = true;
      this.copyFrom = at;
    }
  }

  private fieldEnds(chunk: Uint8Array, at: number, w: Weighed): void {
    const end = this.offset + at;
    if (w.unsignedFrom >= 0) {
      w.unsignedBytes += end - w.unsignedFrom;
      w.unsignedFrom = -1;
    }
    const field = w.field;
    if (!field) return;
    w.field = null;
    if (!field.bytes) return;
    const start = Math.max(field.from - this.offset, 0);
    if (field.bytes.length + at - start > FIELD_MAX_BYTES) return;
    for (let k = start; k < at; k++) field.bytes.push(chunk[k]);
    try {
      w.fields.set(field.key, JSON.parse(new TextDecoder().decode(new Uint8Array(field.bytes))));
    } catch {
      // A field that is no JSON value is not kept.
    }
  }

  private weighedEnds(chunk: Uint8Array, at: number, w: Weighed): void {
    this.weighed = null;
    const bytes = this.offset + at - w.start;
    if (!w.oversized && isOversized(bytes, w.unsignedBytes)) w.oversized = true;
    const frame = w.frame;
    if (!w.oversized) {
      if (w.pieces) w.pieces.push(chunk.slice(w.pieceFrom, at));
      if (w.element && frame.written++ > 0) this.write(COMMA);
      for (const piece of w.pieces ?? []) this.write(piece);
    } else {
      this.oversizedCount += 1;
      const stub = w.place === Place.Timeline && (w.object || !w.element) ? standIn(w.fields, bytes) : null;
      if (stub && (!w.element || typeof w.fields.get("event_id") === "string")) {
        if (w.element && frame.written++ > 0) this.write(COMMA);
        this.write(new TextEncoder().encode(JSON.stringify(stub)));
      } else if (!w.element) this.write(NULL);
    }
    if (!w.element) {
      this.copying = true;
      this.copyFrom = at;
    }
  }

  private chunkEnds(chunk: Uint8Array): void {
    const w = this.weighed;
    if (w) {
      const end = this.offset + chunk.length;
      const unsigned = w.unsignedBytes + (w.unsignedFrom >= 0 ? end - w.unsignedFrom : 0);
      if (!w.oversized && isOversized(end - w.start, unsigned)) {
        w.oversized = true;
        w.pieces = null;
      }
      if (w.pieces) w.pieces.push(chunk.slice(w.pieceFrom));
      w.pieceFrom = 0;
      const field = w.field;
      if (field?.bytes) {
        const start = Math.max(field.from - this.offset, 0);
        if (field.bytes.length + chunk.length - start > FIELD_MAX_BYTES) field.bytes = null;
        else for (let k = start; k < chunk.length; k++) field.bytes.push(chunk[k]);
      }
    }
    if (this.copying) this.copyTo(chunk, chunk.length);
  }

  private copyTo(chunk: Uint8Array, end: number): void {
    if (this.copying && end > this.copyFrom) this.write(chunk.slice(this.copyFrom, end));
    this.copyFrom = end;
  }

  private write(piece: Uint8Array): void {
    this.outBytes += piece.length;
    if (this.outBytes > this.keptMaxBytes) {
      throw new AnswerTooLarge(`The server's answer is larger than ${Math.round(this.keptMaxBytes / 1024 / 1024)} MiB, even without its oversized events`);
    }
    this.out.push(piece);
  }
}

const COMMA = new Uint8Array([Byte.Comma]);
const NULL = new TextEncoder().encode("null");

function isOversized(bytes: number, unsignedBytes: number): boolean {
  return bytes - unsignedBytes > EVENT_MAX_BYTES || unsignedBytes > UNSIGNED_MAX_BYTES;
}

function keyText(bytes: number[]): string {
  const text = new TextDecoder().decode(new Uint8Array(bytes));
  if (!text.includes("\\")) return text;
  try {
    return JSON.parse(`"${text}"`) as string;
  } catch {
    return "\u0000";
  }
}

// The stand-in of an oversized timeline event: what it was, without what it said.
function standIn(fields: Map<string, unknown>, bytes: number): Record<string, unknown> {
  const stub: Record<string, unknown> = { type: TOO_LARGE_TYPE, content: { bytes } };
  for (const key of ["event_id", "sender", "room_id"]) {
    const value = fields.get(key);
    if (typeof value === "string") stub[key] = value;
  }
  const ts = fields.get("origin_server_ts");
  if (typeof ts === "number" && Number.isFinite(ts)) stub.origin_server_ts = ts;
  const type = fields.get("type");
  if (typeof type === "string") (stub.content as Record<string, unknown>).type = type;
  stub.unsigned = {};
  return stub;
}
