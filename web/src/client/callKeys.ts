// The media keys of a call in an encrypted room. Each device makes a fresh key when it joins and
// a new one whenever someone leaves, and sends it to the other devices in the call as an
// encrypted to-device message "zorv.call.encryption_keys" {room_id, call_id, device_id,
// keys: {index, key (unpadded base64)}, sent_ts}. Keys received are taken only when they came
// encrypted from a device that holds a membership of this call.
import { ClientEvent, type MatrixClient, type ReceivedToDeviceMessage, type Room } from "matrix-js-sdk";
import { callIdentity, callMemberships, type CallMembership } from "./matrixCall";

export const KEYS_EVENT = "zorv.call.encryption_keys";
const KEY_BYTES = 16;
const INDEXES = 256;

type KeyHandler = (identity: string, index: number, key: Uint8Array) => void;

const toBase64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes)).replace(/=+$/, "");
function fromBase64(text: string): Uint8Array | null {
  try {
    return Uint8Array.from(atob(text.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

export class CallKeys {
  private readonly keys = new Map<string, { index: number; key: Uint8Array }>(); // by identity
  // Keys that came before their sender's membership did.
  private readonly waiting = new Map<string, { index: number; key: Uint8Array }>();
  private readonly handlers = new Set<KeyHandler>();
  private own: { index: number; key: Uint8Array } | null = null;
  private told = new Set<string>(); // identities that have our current key
  private members: CallMembership[] = [];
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

  // Joined: a fresh key, for everyone in the call.
  start(): void {
    this.rotate();
    this.membersChanged();
  }

  private rotate(): void {
    const index = this.own ? (this.own.index + 1) % INDEXES : 0;
    this.own = { index, key: crypto.getRandomValues(new Uint8Array(KEY_BYTES)) };
    this.told = new Set();
    this.emit(this.me, index, this.own.key);
  }

  // The room's call memberships changed: a new key when someone left, ours to whoever lacks it.
  membersChanged(): void {
    const all = callMemberships(this.room);
    for (const [identity, { index, key }] of this.waiting)
      if (all.some((m) => m.identity === identity)) {
        this.waiting.delete(identity);
        this.emit(identity, index, key);
      }
    if (!this.own) return;
    const now = all.filter((m) => m.identity !== this.me);
    const left = this.members.some((m) => !now.some((n) => n.identity === m.identity));
    this.members = now;
    for (const identity of [...this.keys.keys()]) if (identity !== this.me && !now.some((m) => m.identity === identity)) this.keys.delete(identity);
    if (left) this.rotate();
    const untold = now.filter((m) => !this.told.has(m.identity));
    if (untold.length) void this.send(untold);
  }

  private async send(to: CallMembership[]): Promise<void> {
    const crypto = this.client.getCrypto();
    if (!crypto || !this.own) return;
    const own = this.own;
    for (const m of to) this.told.add(m.identity);
    const payload = {
      room_id: this.room.roomId,
      call_id: "",
      device_id: this.client.getDeviceId(),
      keys: { index: own.index, key: toBase64(own.key) },
      sent_ts: Date.now(),
    };
    try {
      await this.client.getCrypto()?.getUserDeviceInfo([...new Set(to.map((m) => m.userId))], true);
      const batch = await crypto.encryptToDeviceMessages(KEYS_EVENT, to.map((m) => ({ userId: m.userId, deviceId: m.deviceId })), payload);
      await this.client.queueToDevice(batch);
    } catch (error) {
      for (const m of to) this.told.delete(m.identity);
      console.warn("The call's key could not be sent", error);
    }
  }

  private readonly received = ({ message, encryptionInfo }: ReceivedToDeviceMessage) => {
    if (message.type !== KEYS_EVENT || !encryptionInfo) return;
    const content = message.content as Record<string, unknown>;
    const keys = content.keys as Record<string, unknown> | undefined;
    const sender = encryptionInfo.sender;
    const device = encryptionInfo.senderDevice;
    if (!device || content.room_id !== this.room.roomId || !keys) return;
    const index = keys.index;
    const key = typeof keys.key === "string" ? fromBase64(keys.key) : null;
    if (typeof index !== "number" || !Number.isInteger(index) || index < 0 || index >= INDEXES || !key || key.length === 0) return;
    const identity = callIdentity(sender, device);
    if (!callMemberships(this.room).some((m) => m.identity === identity)) this.waiting.set(identity, { index, key });
    else this.emit(identity, index, key);
  };

  dispose(): void {
    this.client.off(ClientEvent.ReceivedToDeviceMessage, this.received);
    this.handlers.clear();
    this.keys.clear();
    this.waiting.clear();
    this.own = null;
  }
}
