// The media keys of a call in an encrypted room. Each device makes a fresh key when it joins and
// a new one whenever someone leaves, and sends it to the other devices in the call as the Matrix
// call convention's encrypted to-device message "io.element.call.encryption_keys" {keys: {index,
// key (unpadded base64)}, member: {id, claimed_device_id}, room_id, session: {application,
// call_id, scope}, sent_ts}, so that other Matrix call clients read our keys and we theirs. A new
// key is sent first and used only a few seconds later, so that the others hold it by the time
// media comes under it; a newcomer is sent the key in use (and one about to be) at once. Keys
// received are taken only when they came encrypted from a device that holds a membership of
// this call; one that comes before its sender's membership waits for it, for a short time.
// Programs of the last version send and read only "zorv.call.encryption_keys" {room_id, call_id,
// device_id, keys, sent_ts}: that form is read too, and a device that sends it is sent our keys
// in it as well. Used on the page's thread only.
import { ClientEvent, type MatrixClient, type ReceivedToDeviceMessage, type Room } from "matrix-js-sdk";
import { callIdentity, callMemberships, type CallMembership } from "./matrixCall";
import { cryptoWhenUp } from "./cryptoBeside";

export const KEYS_EVENT = "io.element.call.encryption_keys";
export const OLD_KEYS_EVENT = "zorv.call.encryption_keys";
// The call every membership of ours names (membershipContent).
const SESSION = { application: "m.call", call_id: "", scope: "m.room" } as const;
const KEY_BYTES = 16;
// Received keys are taken in the lengths calls use.
const SHORTEST_KEY_BYTES = 16;
const LONGEST_KEY_BYTES = 64;
const INDEXES = 256;
// How long after it was sent a new key of ours is used.
export const KEY_USE_DELAY_MS = 5_000;
// Keys waiting for their sender's membership: at most this many, for at most this long.
export const MOST_WAITING = 16;
export const WAITING_MS = 60_000;
// A member's device that its account does not have is asked about again after this long.
export const UNKNOWN_DEVICE_MS = 30_000;
// The index of our last key, kept across calls and starts: the others' programs keep every key of
// ours by its index, and a rejoin that used an index again with another key would be unreadable
// to them without their knowing.
const INDEX_SETTING = "zorv.callKeyIndex";
// Tests make a program keep to one form: "old" as the last version, "convention" as another
// Matrix call client; without it both are read.
const FORM_SETTING = "zorv.callKeysForm";
type KeyForms = "both" | "old" | "convention";

function keyForms(): KeyForms {
  let kept: string | null = null;
  try {
    kept = localStorage.getItem(FORM_SETTING);
  } catch {
    // No storage: both.
  }
  return kept === "old" || kept === "convention" ? kept : "both";
}

type KeyHandler = (identity: string, index: number, key: Uint8Array) => void;

interface OwnKey {
  index: number;
  key: Uint8Array;
  told: Set<string>; // identities that have it, or that it is on its way to
}

const toBase64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes)).replace(/=+$/, "");
function fromBase64(text: string): Uint8Array | null {
  try {
    return Uint8Array.from(atob(text.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

const record = (value: unknown): Record<string, unknown> =>
  (value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {});
// A session left out is the room's call, as other clients send it; one named must be ours.
const sameSession = (session: Record<string, unknown>) =>
  session.application === SESSION.application && session.call_id === SESSION.call_id && (session.scope ?? SESSION.scope) === SESSION.scope;

let lastIndex: number | null = null;
function nextIndex(): number {
  if (lastIndex === null) {
    let kept = Number.NaN;
    try {
      kept = Number(localStorage.getItem(INDEX_SETTING) ?? "");
    } catch {
      // No storage: from the start.
    }
    lastIndex = Number.isInteger(kept) && kept >= 0 && kept < INDEXES ? kept : INDEXES - 1;
  }
  lastIndex = (lastIndex + 1) % INDEXES;
  try {
    localStorage.setItem(INDEX_SETTING, String(lastIndex));
  } catch {
    // Kept for this page only.
  }
  return lastIndex;
}

export class CallKeys {
  private readonly keys = new Map<string, { index: number; key: Uint8Array }>(); // by identity, ours included
  private readonly waiting = new Map<string, { index: number; key: Uint8Array; at: number; old: boolean }>();
  private readonly handlers = new Set<KeyHandler>();
  private active: OwnKey | null = null;
  private pending: OwnKey | null = null;
  private pendingTimer: ReturnType<typeof setTimeout> | undefined;
  // A membership that is not renewed in time has left: looked at again when the first one ends.
  private endTimer: ReturnType<typeof setTimeout> | undefined;
  // Someone left while a new key was on its way: another one once that is in use.
  private rotateAgain = false;
  private members = new Map<string, CallMembership>(); // the others in the call, by identity
  private readonly unknownUntil = new Map<string, number>(); // devices not known to their account, until when
  // Devices that sent the old form: they are sent ours in it too.
  private readonly oldForm = new Set<string>();
  private readonly forms = keyForms();
  private readonly me: string;

  constructor(private readonly client: MatrixClient, private readonly room: Room) {
    this.me = callIdentity(client.getSafeUserId(), client.getDeviceId() ?? "");
    client.on(ClientEvent.ReceivedToDeviceMessage, this.received);
  }

  onKey(handler: KeyHandler): () => void {
    this.handlers.add(handler);
    for (const [identity, { index, key }] of this.keys) handler(identity, index, key);
    return () => this.handlers.delete(handler);
  }

  private emit(identity: string, index: number, key: Uint8Array): void {
    this.keys.set(identity, { index, key });
    for (const handler of this.handlers) handler(identity, index, key);
  }

  private makeKey(): OwnKey {
    return { index: nextIndex(), key: crypto.getRandomValues(new Uint8Array(KEY_BYTES)), told: new Set() };
  }

  // Joined: a fresh key, used at once (nobody has media of ours yet), for everyone in the call.
  start(): void {
    this.active = this.makeKey();
    this.emit(this.me, this.active.index, this.active.key);
    this.membersChanged();
  }

  private rotate(): void {
    if (this.pending) {
      this.rotateAgain = true;
      return;
    }
    this.pending = this.makeKey();
    this.pendingTimer = setTimeout(() => this.use(), KEY_USE_DELAY_MS);
  }

  private use(): void {
    if (!this.pending) return;
    this.active = this.pending;
    this.pending = null;
    this.emit(this.me, this.active.index, this.active.key);
    if (!this.rotateAgain) return;
    this.rotateAgain = false;
    this.rotate();
    this.sendUntold();
  }

  // The room's call memberships changed: a new key when someone left, ours to whoever lacks it,
  // and the keys that waited for a membership that is there now.
  membersChanged(now: number = Date.now()): void {
    const all = callMemberships(this.room, now);
    for (const [identity, waiting] of this.waiting)
      if (now - waiting.at > WAITING_MS) this.waiting.delete(identity);
    for (const m of all) {
      const waiting = this.waiting.get(m.identity);
      if (!waiting) continue;
      this.waiting.delete(m.identity);
      if (waiting.old) this.oldForm.add(m.identity);
      this.emit(m.identity, waiting.index, waiting.key);
    }
    if (!this.active) return;
    const next = new Map(all.filter((m) => m.identity !== this.me).map((m) => [m.identity, m]));
    clearTimeout(this.endTimer);
    const end = Math.min(...[...next.values()].map((m) => m.end));
    if (Number.isFinite(end)) this.endTimer = setTimeout(() => this.membersChanged(), end - now + 1);
    let left = false;
    for (const identity of this.members.keys())
      if (!next.has(identity)) {
        left = true;
        this.keys.delete(identity);
        this.unknownUntil.delete(identity);
        this.oldForm.delete(identity);
        this.active.told.delete(identity);
        this.pending?.told.delete(identity);
      }
    this.members = next;
    if (left) this.rotate();
    this.sendUntold();
  }

  private sendUntold(): void {
    for (const own of [this.active, this.pending]) {
      if (!own) continue;
      const now = Date.now();
      const untold = [...this.members.values()].filter((m) => !own.told.has(m.identity) && !((this.unknownUntil.get(m.identity) ?? 0) > now));
      if (untold.length) void this.send(own, untold);
    }
  }

  private async send(own: OwnKey, to: CallMembership[]): Promise<void> {
    for (const m of to) own.told.add(m.identity);
    const crypto = await cryptoWhenUp(this.client);
    if (!crypto) {
      for (const m of to) own.told.delete(m.identity);
      return;
    }
    const deviceId = this.client.getDeviceId() ?? "";
    const sentAt = Date.now();
    const keys = { index: own.index, key: toBase64(own.key) };
    const convention = { keys, member: { id: this.me, claimed_device_id: deviceId }, room_id: this.room.roomId, session: SESSION, sent_ts: sentAt };
    const old = { room_id: this.room.roomId, call_id: SESSION.call_id, device_id: deviceId, keys, sent_ts: sentAt };
    try {
      const devices = await crypto.getUserDeviceInfo([...new Set(to.map((m) => m.userId))], true);
      // A membership of a device its account does not have (anyone may write any number) is
      // looked at again only a while later.
      const known = to.filter((m) => devices.get(m.userId)?.has(m.deviceId));
      for (const m of to)
        if (!known.includes(m)) {
          own.told.delete(m.identity);
          this.unknownUntil.set(m.identity, Date.now() + UNKNOWN_DEVICE_MS);
        }
      // Everyone reads the convention but the last version, which is sent the old form as well.
      const forms: [string, Record<string, unknown>, CallMembership[]][] = [
        [KEYS_EVENT, convention, this.forms === "old" ? [] : known],
        [OLD_KEYS_EVENT, old, this.forms === "convention" ? [] : known.filter((m) => this.forms === "old" || this.oldForm.has(m.identity))],
      ];
      for (const [type, content, targets] of forms) {
        if (!targets.length) continue;
        const batch = await crypto.encryptToDeviceMessages(type, targets.map((m) => ({ userId: m.userId, deviceId: m.deviceId })), content);
        await this.client.queueToDevice(batch);
      }
    } catch (error) {
      for (const m of to) own.told.delete(m.identity);
      console.warn("The call's key could not be sent", error);
    }
  }

  private readonly received = ({ message, encryptionInfo }: ReceivedToDeviceMessage) => {
    const old = message.type === OLD_KEYS_EVENT;
    if (old ? this.forms === "convention" : message.type !== KEYS_EVENT || this.forms === "old") return;
    if (!encryptionInfo) return;
    const sender = encryptionInfo.sender;
    const device = encryptionInfo.senderDevice;
    const content = record(message.content);
    if (!device || content.room_id !== this.room.roomId) return;
    // A device speaks for itself only, and of this call only.
    if ((old ? content.device_id : record(content.member).claimed_device_id) !== device) return;
    if (!old && content.session !== undefined && !sameSession(record(content.session))) return;
    const keys = record(content.keys);
    const index = keys.index;
    const key = typeof keys.key === "string" ? fromBase64(keys.key) : null;
    if (typeof index !== "number" || !Number.isInteger(index) || index < 0 || index >= INDEXES || !key) return;
    if (key.length < SHORTEST_KEY_BYTES || key.length > LONGEST_KEY_BYTES) return;
    const identity = callIdentity(sender, device);
    if (callMemberships(this.room).some((m) => m.identity === identity)) {
      this.emit(identity, index, key);
      if (old) this.speaksOldForm(identity);
      return;
    }
    // Only a member of the room may be about to join the call; the oldest waiting key goes first.
    if (this.room.getMember(sender)?.membership !== "join") return;
    this.waiting.delete(identity);
    this.waiting.set(identity, { index, key, at: Date.now(), old });
    if (this.waiting.size > MOST_WAITING) this.waiting.delete(this.waiting.keys().next().value!);
  };

  // A device of the last version: our keys go to it again, in its form.
  private speaksOldForm(identity: string): void {
    if (this.oldForm.has(identity)) return;
    this.oldForm.add(identity);
    this.active?.told.delete(identity);
    this.pending?.told.delete(identity);
    this.sendUntold();
  }

  dispose(): void {
    this.client.off(ClientEvent.ReceivedToDeviceMessage, this.received);
    clearTimeout(this.pendingTimer);
    clearTimeout(this.endTimer);
    this.handlers.clear();
    this.keys.clear();
    this.waiting.clear();
    this.active = null;
    this.pending = null;
  }
}
