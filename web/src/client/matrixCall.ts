// A room's call, the Matrix way: each device in the call holds an "org.matrix.msc3401.call.member"
// state event (state key "_<user>_<device>", emptied when it leaves), which is how everyone sees
// the call. A membership counts from its "created_ts" for "expires" milliseconds, and its device
// renews it for as long as it stays; where it meets (the token service) is callFocus.ts.
import { RoomStateEvent, type MatrixEvent, type Room, type RoomState } from "matrix-js-sdk";
import { livekitServices } from "./callFocus";

export const CALL_MEMBER_EVENT = "org.matrix.msc3401.call.member";
// A membership nobody renews is taken as ended after this long.
export const MEMBERSHIP_LIFETIME_MS = 4 * 60 * 60 * 1000;
// No membership event is believed for longer than this after it was sent, whatever it says.
export const MEMBERSHIP_MOST_MS = 24 * 60 * 60 * 1000;
// Tests shorten the lifetime of this device's memberships with this (milliseconds).
const LIFETIME_SETTING = "zorv.callMembershipLifetime";
const SHORTEST_LIFETIME_MS = 10_000;

export const memberStateKey = (userId: string, deviceId: string) => `_${userId}_${deviceId}`;
// The media server identity the token service gives a device.
export const callIdentity = (userId: string, deviceId: string) => `${userId}:${deviceId}`;

export interface CallMembership {
  userId: string;
  deviceId: string;
  identity: string;
  // When the device joined, and until when the membership counts (milliseconds since 1970).
  created: number;
  end: number;
  // The livekit token services it names, in its order of preference.
  services: string[];
}

// The lifetime this device gives its memberships.
export function membershipLifetime(): number {
  let kept: number | null = null;
  try {
    kept = Number(localStorage.getItem(LIFETIME_SETTING) ?? "");
  } catch {
    // No storage: the default.
  }
  return kept && Number.isFinite(kept) ? Math.min(Math.max(kept, SHORTEST_LIFETIME_MS), MEMBERSHIP_LIFETIME_MS) : MEMBERSHIP_LIFETIME_MS;
}

const finite = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

// A membership as its event states it, whatever the time; null when it is none (emptied, not a
// call's, or a device speaking for another).
export function membershipOf(event: MatrixEvent, room: Room): CallMembership | null {
  const content = event.getContent() as Record<string, unknown>;
  const userId = event.getSender() ?? "";
  const deviceId = typeof content.device_id === "string" ? content.device_id : "";
  if (!userId || !deviceId || content.application !== "m.call") return null;
  // A device speaks only for itself: the state key must be its own.
  if (event.getStateKey() !== memberStateKey(userId, deviceId)) return null;
  if (room.getMember(userId)?.membership !== "join") return null;
  const sent = event.getTs();
  const created = finite(content.created_ts) ?? sent;
  const lifetime = finite(content.expires) ?? MEMBERSHIP_LIFETIME_MS;
  return {
    userId,
    deviceId,
    identity: callIdentity(userId, deviceId),
    created,
    end: Math.min(created + lifetime, sent + MEMBERSHIP_MOST_MS),
    services: livekitServices(content.foci_preferred),
  };
}

// A room's memberships as read from its state, kept up to date event by event: a membership event
// costs the reading of that one event, a member's joining or leaving the reading of that member's
// membership events (at most one per device, by their state keys), however many the room holds.
interface MembershipIndex {
  byKey: Map<string, CallMembership>; // the memberships that count, by state key
  keysOf: Map<string, Set<string>>; // every membership event's state key, by sender
  changed: Set<string>; // senders whose room membership changed since the last look
}
const indexes = new WeakMap<RoomState, MembershipIndex>();

function read(index: MembershipIndex, event: MatrixEvent | null, room: Room): void {
  if (!event) return;
  const key = event.getStateKey() ?? "";
  const sender = event.getSender() ?? "";
  let keys = index.keysOf.get(sender);
  if (!keys) index.keysOf.set(sender, (keys = new Set()));
  keys.add(key);
  const membership = membershipOf(event, room);
  if (membership) index.byKey.set(key, membership);
  else index.byKey.delete(key);
}

function indexOf(room: Room): MembershipIndex {
  const state = room.currentState;
  let index = indexes.get(state);
  if (!index) {
    const made: MembershipIndex = { byKey: new Map(), keysOf: new Map(), changed: new Set() };
    for (const event of state.getStateEvents(CALL_MEMBER_EVENT) ?? []) read(made, event, room);
    state.on(RoomStateEvent.Events, (event) => {
      if (event.getType() === CALL_MEMBER_EVENT) read(made, event, room);
      // Read again once the state has taken the member in.
      else if (event.getType() === "m.room.member") made.changed.add(event.getStateKey() ?? "");
    });
    indexes.set(state, (index = made));
  }
  for (const userId of index.changed)
    for (const key of index.keysOf.get(userId) ?? []) read(index, state.getStateEvents(CALL_MEMBER_EVENT, key), room);
  index.changed.clear();
  return index;
}

// The devices in the room's call now.
export function callMemberships(room: Room, now: number = Date.now()): CallMembership[] {
  return [...indexOf(room).byKey.values()].filter((m) => m.end > now);
}

export const callGoingOn = (room: Room) => callMemberships(room).length > 0;

// Where this device stands in the room's call: in it, beside others in it (another device of the
// same account counts as someone else), or with nobody in it.
export function callStanding(room: Room, userId: string, deviceId: string, now: number = Date.now()): "in" | "others" | "none" {
  const members = callMemberships(room, now);
  if (members.some((m) => m.userId === userId && m.deviceId === deviceId)) return "in";
  return members.length > 0 ? "others" : "none";
}

// This device's membership: it joined at `created` and, written at `now`, counts for `lifetime`
// more; it meets at `service`.
export function membershipContent(deviceId: string, service: string, roomId: string,
  times: { created?: number; now?: number; lifetime?: number } = {}): Record<string, unknown> {
  const created = times.created ?? Date.now();
  const now = times.now ?? created;
  const lifetime = times.lifetime ?? membershipLifetime();
  return {
    application: "m.call",
    call_id: "",
    scope: "m.room",
    device_id: deviceId,
    created_ts: created,
    expires: now - created + lifetime,
    focus_active: { type: "livekit", focus_selection: "oldest_membership" },
    foci_preferred: [{ type: "livekit", livekit_service_url: service, livekit_alias: roomId }],
  };
}
