// The native room adapter: stands in for a call room while the program's call engine runs the
// media. It sends the call commands and keeps, from the events of "zorv://call", who is there,
// what each publishes and who speaks. One listener serves every room of the page. Who is in the
// call as the page shows it is another matter: a participant the media server still lists whose
// call membership has ended is out (shown()), and in again when the membership comes back.
import type { CallEvent, CommandArgs } from "../native/contract";
import { callInvoke, callListen, callQuietly, namedError } from "./native";
import { CAMERA, SHARE_FALLBACK, shareNumbers } from "./settings";

export type TrackSource = "microphone" | "camera" | "screen_share" | "screen_share_audio";

export interface Publication {
  source: TrackSource;
  sid: string | null;
  muted: boolean;
}

export interface Participant {
  identity: string;
  local: boolean;
  publications: Map<TrackSource, Publication>;
  speaking: boolean;
  // The program cannot decrypt this participant's media now (told until it can again).
  undecryptable: boolean;
}

export interface MicrophoneOptions {
  noiseSuppression: boolean;
  autoGainControl: boolean;
  bitrate: number;
  device: string | null;
}

export interface RoomOptions {
  name: string;
  encrypted: boolean;
  microphone: MicrophoneOptions;
  camera: string | null;
  speakers: string | null;
  inputVolume: number | null;
}

export interface ShareOptions {
  framerate?: number;
  height?: number;
  bitrate?: number;
  codec?: string;
  audio?: boolean;
  sourceKind: "screen" | "window";
  sourceId: string;
  tradeOff?: string;
}

export type RoomEvent =
  | { kind: "changed" }
  | { kind: "data"; identity: string; payload: string; topic: string }
  | { kind: "reconnecting" }
  | { kind: "reconnected" }
  | { kind: "disconnected"; reason: string }
  | { kind: "picture_closed"; key: string };

const rooms = new Map<string, NativeRoom>();
let listening: Promise<void> | null = null;
let stopListening: (() => void) | null = null;

// Starts the page's one listener; the returned promise settles once it is in place. The listener
// usually sits on the main page's bridge, which outlives this frame: it goes with the page.
function listenOnce(): Promise<void> {
  listening ??= Promise.resolve().then(() => {
    stopListening = callListen("zorv://call", (payload) => {
      if (!payload || typeof payload !== "object") return;
      if (payload.event === "picture_closed") {
        // A picture window names its place, not its room: the place's key begins with the room.
        const key = text(payload.key);
        for (const room of rooms.values()) if (key.startsWith(`${room.name}/`)) room.handle(payload);
        return;
      }
      if (typeof payload.room === "string") rooms.get(payload.room)?.handle(payload);
    });
    window.addEventListener("pagehide", stopPageListener, { once: true });
  });
  return listening;
}

function stopPageListener(): void {
  stopListening?.();
  stopListening = null;
  listening = null;
  window.removeEventListener("pagehide", stopPageListener);
}

const SOURCES: readonly TrackSource[] = ["microphone", "camera", "screen_share", "screen_share_audio"];
const sourceOf = (value: unknown): TrackSource | null => (SOURCES.includes(value as TrackSource) ? (value as TrackSource) : null);
const text = (value: unknown) => (typeof value === "string" ? value : "");

export class NativeRoom {
  readonly name: string;
  readonly participants = new Map<string, Participant>();
  localIdentity: string | null = null;
  reconnecting = false;
  private readonly listeners = new Set<(event: RoomEvent) => void>();
  private inputVolume: number;
  private inCall: (identity: string) => boolean = () => true;

  constructor(readonly options: RoomOptions) {
    this.name = options.name;
    this.inputVolume = options.inputVolume ?? 1;
    void listenOnce();
  }

  on(listener: (event: RoomEvent) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private emit(event: RoomEvent): void {
    for (const listener of [...this.listeners]) listener(event);
  }

  // Joins the media server; answers the local identity. A failure leaves no room behind.
  async connect(url: string, token: string): Promise<string> {
    await listenOnce();
    rooms.set(this.name, this);
    try {
      const identity: unknown = await callInvoke("call_connect", { room: this.name, url, token, encrypted: this.options.encrypted });
      this.localIdentity = typeof identity === "string" ? identity : String(identity ?? "");
    } catch (error) {
      rooms.delete(this.name);
      throw namedError(error, []);
    }
    this.participants.set(this.localIdentity, { identity: this.localIdentity, local: true, publications: new Map(), speaking: false, undecryptable: false });
    if (this.options.speakers) await this.setSpeakers(this.options.speakers);
    await this.setInputVolume(this.inputVolume);
    this.emit({ kind: "changed" });
    return this.localIdentity;
  }

  async disconnect(): Promise<void> {
    if (!rooms.delete(this.name)) return;
    await callQuietly("call_disconnect", { room: this.name }, null, "Could not leave the media server");
  }

  get connected(): boolean {
    return rooms.get(this.name) === this;
  }

  // Follows the call's memberships: `inCall` says whether an identity holds one now; a change is
  // told with membersChanged().
  followMemberships(inCall: (identity: string) => boolean): void {
    this.inCall = inCall;
    this.membersChanged();
  }

  membersChanged(): void {
    this.emit({ kind: "changed" });
  }

  // In the call as the page shows it: the own participant, and the others while their membership
  // holds.
  present(p: Participant): boolean {
    return p.local || this.inCall(p.identity);
  }

  shown(): Participant[] {
    return [...this.participants.values()].filter((p) => this.present(p));
  }

  local(): Participant | null {
    return this.localIdentity ? (this.participants.get(this.localIdentity) ?? null) : null;
  }

  // One event of "zorv://call" for this room.
  handle(payload: CallEvent): void {
    switch (payload.event) {
      case "participant_joined": {
        const identity = text(payload.identity);
        if (identity && !this.participants.has(identity))
          this.participants.set(identity, { identity, local: false, publications: new Map(), speaking: false, undecryptable: false });
        break;
      }
      case "participant_left":
        this.participants.delete(text(payload.identity));
        break;
      case "track": {
        const source = sourceOf(payload.source);
        const who = this.remote(text(payload.identity));
        if (!source || !who) return;
        const sid = text(payload.sid) || null;
        if (payload.subscribed === true) who.publications.set(source, { source, sid, muted: payload.muted === true });
        else if (who.publications.get(source)?.sid === sid) who.publications.delete(source);
        else return;
        break;
      }
      case "muted": {
        const source = sourceOf(payload.source);
        const publication = source ? this.participants.get(text(payload.identity))?.publications.get(source) : undefined;
        const sid = text(payload.sid) || null;
        if (!publication || (publication.sid !== null && publication.sid !== sid)) return;
        publication.muted = payload.muted === true;
        break;
      }
      case "microphone":
      case "camera":
      case "screen_share": {
        const me = this.local();
        if (!me) return;
        const source: TrackSource = payload.event;
        if (payload.enabled === true) {
          if (!me.publications.has(source)) me.publications.set(source, { source, sid: null, muted: false });
        } else me.publications.delete(source);
        break;
      }
      case "speaking": {
        const speaking = new Set(Array.isArray(payload.identities) ? payload.identities.map(String) : []);
        for (const p of this.participants.values()) p.speaking = speaking.has(p.identity);
        break;
      }
      case "data":
        return this.emit({ kind: "data", identity: text(payload.identity), payload: text(payload.payload), topic: text(payload.topic) });
      case "undecryptable": {
        const who = this.remote(text(payload.identity));
        const undecryptable = payload.undecryptable === true;
        if (!who || who.undecryptable === undecryptable) return;
        who.undecryptable = undecryptable;
        break;
      }
      case "picture_closed":
        return this.emit({ kind: "picture_closed", key: text(payload.key) });
      case "reconnecting":
      case "reconnected":
        this.reconnecting = payload.event === "reconnecting";
        return this.emit({ kind: payload.event });
      case "disconnected":
        rooms.delete(this.name);
        return this.emit({ kind: "disconnected", reason: text(payload.reason) });
      default: {
        // Every kind of the contract is read above; a newer program's kinds are not.
        const unread: never = payload;
        return void unread;
      }
    }
    this.emit({ kind: "changed" });
  }

  private remote(identity: string): Participant | null {
    const who = this.participants.get(identity);
    return who && !who.local ? who : null;
  }

  async setMicrophone(enabled: boolean, microphone: MicrophoneOptions = this.options.microphone): Promise<void> {
    this.options.microphone = microphone;
    try {
      await callInvoke("call_set_microphone", { room: this.name, enabled, ...microphone });
    } catch (error) {
      throw namedError(error, ["NotFoundError"]);
    }
  }

  async switchMicrophone(microphone: MicrophoneOptions): Promise<void> {
    this.options.microphone = microphone;
    await callInvoke("call_switch_microphone", { room: this.name, ...microphone });
  }

  async setCamera(enabled: boolean, device: string | null = this.options.camera): Promise<void> {
    this.options.camera = device;
    try {
      await callInvoke("call_set_camera", { room: this.name, enabled, ...CAMERA, device });
    } catch (error) {
      throw namedError(error);
    }
  }

  async setScreenShare(enabled: boolean, share: ShareOptions | null): Promise<void> {
    const args = this.shareArgs(share ?? { sourceKind: "screen", sourceId: "" });
    try {
      await callInvoke("call_set_screen_share", { room: this.name, enabled, ...args });
    } catch (error) {
      throw namedError(error, ["NotAllowedError"]);
    }
  }

  // Changes the running share, or starts one when none runs.
  async changeScreenShare(share: ShareOptions): Promise<void> {
    if (!this.local()?.publications.has("screen_share")) return this.setScreenShare(true, share);
    try {
      await callInvoke("call_change_screen_share", { room: this.name, ...this.shareArgs(share) });
    } catch (error) {
      throw namedError(error, ["NotAllowedError"]);
    }
  }

  private shareArgs(share: ShareOptions): Omit<CommandArgs<"call_change_screen_share">, "room"> {
    return {
      ...shareNumbers(share),
      codec: share.codec || SHARE_FALLBACK.codec,
      audio: share.audio ?? SHARE_FALLBACK.audio,
      sourceKind: share.sourceKind,
      sourceId: share.sourceId,
      tradeOff: share.tradeOff ?? SHARE_FALLBACK.tradeOff,
    };
  }

  publishData(payload: string, topic = ""): Promise<unknown> {
    return callInvoke("call_publish_data", { room: this.name, topic, payload });
  }

  // Only the sound of a participant has a volume: the microphone, the shared screen's sound, or
  // all of it when no source is named.
  async setVolume(identity: string, volume: number, source?: TrackSource): Promise<void> {
    if (source && source !== "microphone" && source !== "screen_share_audio") return;
    await callQuietly("call_set_volume", { identity, volume, share: source === "screen_share_audio" }, null, "Could not set the volume");
  }

  async setInputVolume(volume: number): Promise<void> {
    this.inputVolume = volume;
    await callQuietly("call_set_input_volume", { volume }, null, "Could not set the volume of the microphone");
  }

  async setSpeakers(device: string | null): Promise<void> {
    this.options.speakers = device;
    await callQuietly("call_set_speakers", { device }, null, "Could not open the chosen speakers");
  }

  async setKey(identity: string, index: number, key: Uint8Array): Promise<void> {
    const hex = Array.from(key, (b) => b.toString(16).padStart(2, "0")).join("");
    try {
      await callInvoke("call_set_key", { identity, index, key: hex });
    } catch {
      throw new Error("Failed to hand a media key to the app");
    }
  }

  // The statistics record, or nothing.
  async stats(): Promise<Record<string, unknown> | null> {
    const answer: unknown = await callQuietly("call_stats", { room: this.name }, null);
    return answer && typeof answer === "object" ? (answer as Record<string, unknown>) : null;
  }
}

// Devices and sources, each read as empty when the program answers nothing usable.
const names = (value: unknown): string[] => [...new Set(Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [])];

export async function audioDevices(): Promise<{ inputs: string[]; outputs: string[] }> {
  const answer: unknown = await callQuietly("call_audio_devices", {}, null);
  const record = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  return { inputs: names(record.inputs), outputs: names(record.outputs) };
}

export async function cameras(): Promise<string[]> {
  return names(await callQuietly("call_cameras", {}, null));
}

export async function microphoneLevel(): Promise<number> {
  const level: unknown = await callQuietly("call_microphone_level", {}, 0);
  return typeof level === "number" && Number.isFinite(level) ? level : 0;
}

export interface ShareSource {
  kind: "screen" | "window";
  id: string;
  title: string;
}

export async function shareSources(): Promise<ShareSource[]> {
  const answer: unknown = await callQuietly("call_share_sources", {}, null);
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((s): s is Record<string, unknown> => !!s && typeof s === "object")
    .filter((s) => (s.kind === "screen" || s.kind === "window") && (typeof s.id === "string" || typeof s.id === "number"))
    .map((s) => ({ kind: s.kind as "screen" | "window", id: String(s.id), title: text(s.title) }));
}

export async function canShareSound(): Promise<boolean> {
  return (await callQuietly("call_can_share_sound", {}, false)) === true;
}

// Tests give each case a bridge of its own.
export function resetForTesting(): void {
  rooms.clear();
  stopPageListener();
}
