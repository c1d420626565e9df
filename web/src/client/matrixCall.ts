// A room's call, the Matrix way: the homeserver's client well-known file names the call's token
// service ("org.matrix.msc4143.rtc_foci", type "livekit", "livekit_service_url"); an OpenID token
// of the account, posted there with the room and the device, buys the media server's address and
// a room token; each device in the call holds an "org.matrix.msc3401.call.member" state event
// (state key "_<user>_<device>", emptied when it leaves), which is how everyone sees the call.
import type { MatrixClient, MatrixEvent, Room } from "matrix-js-sdk";

export const CALL_MEMBER_EVENT = "org.matrix.msc3401.call.member";
const RTC_FOCI_KEY = "org.matrix.msc4143.rtc_foci";
// A membership nobody renews is taken as ended after this long.
export const MEMBERSHIP_LIFETIME_MS = 4 * 60 * 60 * 1000;

export const memberStateKey = (userId: string, deviceId: string) => `_${userId}_${deviceId}`;
// The media server identity the token service gives a device.
export const callIdentity = (userId: string, deviceId: string) => `${userId}:${deviceId}`;

export interface CallMembership {
  userId: string;
  deviceId: string;
  identity: string;
}

function membershipOf(event: MatrixEvent, room: Room, now: number): CallMembership | null {
  const content = event.getContent() as Record<string, unknown>;
  const userId = event.getSender() ?? "";
  const deviceId = typeof content.device_id === "string" ? content.device_id : "";
  if (!userId || !deviceId || content.application !== "m.call") return null;
  // A device speaks only for itself: the state key must be its own.
  if (event.getStateKey() !== memberStateKey(userId, deviceId)) return null;
  const created = typeof content.created_ts === "number" ? content.created_ts : event.getTs();
  const lifetime = typeof content.expires === "number" ? content.expires : MEMBERSHIP_LIFETIME_MS;
  if (created + lifetime < now) return null;
  if (room.getMember(userId)?.membership !== "join") return null;
  return { userId, deviceId, identity: callIdentity(userId, deviceId) };
}

// The devices in the room's call now.
export function callMemberships(room: Room, now: number = Date.now()): CallMembership[] {
  const events = room.currentState.getStateEvents(CALL_MEMBER_EVENT) ?? [];
  return events.map((e) => membershipOf(e, room, now)).filter((m): m is CallMembership => m !== null);
}

export const callGoingOn = (room: Room) => callMemberships(room).length > 0;

// Where this device stands in the room's call: in it, beside others in it (another device of the
// same account counts as someone else), or with nobody in it.
export function callStanding(room: Room, userId: string, deviceId: string, now: number = Date.now()): "in" | "others" | "none" {
  const members = callMemberships(room, now);
  if (members.some((m) => m.userId === userId && m.deviceId === deviceId)) return "in";
  return members.length > 0 ? "others" : "none";
}

export function membershipContent(deviceId: string, serviceUrl: string, roomId: string): Record<string, unknown> {
  return {
    application: "m.call",
    call_id: "",
    scope: "m.room",
    device_id: deviceId,
    created_ts: Date.now(),
    expires: MEMBERSHIP_LIFETIME_MS,
    focus_active: { type: "livekit", focus_selection: "oldest_membership" },
    foci_preferred: [{ type: "livekit", livekit_service_url: serviceUrl, livekit_alias: roomId }],
  };
}

// Sets (or, with {}, empties) this device's membership. keepalive lets it finish while the page
// goes away.
export async function putMembership(client: MatrixClient, roomId: string, content: Record<string, unknown>): Promise<void> {
  const userId = client.getSafeUserId();
  const deviceId = client.getDeviceId() ?? "";
  const path = `/_matrix/client/v3/rooms/${encodeURIComponent(roomId)}/state/${encodeURIComponent(CALL_MEMBER_EVENT)}/${encodeURIComponent(memberStateKey(userId, deviceId))}`;
  const response = await fetch(new URL(path, client.baseUrl), {
    method: "PUT",
    keepalive: true,
    headers: { Authorization: `Bearer ${client.getAccessToken()}`, "Content-Type": "application/json" },
    body: JSON.stringify(content),
  });
  if (response.ok) return;
  const answer = (await response.json().catch(() => null)) as { error?: unknown } | null;
  const said = typeof answer?.error === "string" && answer.error ? answer.error : "";
  // Rooms keep call memberships at their power levels' state default unless they lower it.
  if (response.status === 403)
    throw new Error(`this room does not let you take part in its calls; its admins can allow it${said ? ` (the server says: ${said})` : ""}`);
  throw new Error(`the server refused the call membership (${response.status}${said ? `: ${said}` : ""})`);
}

function serviceOf(wellKnown: unknown): string | null {
  const foci = (wellKnown as Record<string, unknown> | null)?.[RTC_FOCI_KEY];
  if (!Array.isArray(foci)) return null;
  for (const focus of foci)
    if (focus?.type === "livekit" && typeof focus.livekit_service_url === "string" && /^https?:\/\//.test(focus.livekit_service_url))
      return focus.livekit_service_url.replace(/\/+$/, "");
  return null;
}

async function wellKnownAt(base: string): Promise<unknown> {
  try {
    const response = await fetch(new URL("/.well-known/matrix/client", base), { headers: { Accept: "application/json" } });
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  }
}

// The call's token service: from the well-known file of the account's server name, else of the
// homeserver's own address.
export async function tokenService(client: MatrixClient): Promise<string | null> {
  const domain = client.getDomain();
  const places = [...(domain ? [`https://${domain}`] : []), client.baseUrl];
  for (const place of places) {
    const found = serviceOf(await wellKnownAt(place));
    if (found) return found;
  }
  return null;
}

// The media server's address and a room token for this device in this room.
export async function roomCredentials(client: MatrixClient, roomId: string, serviceUrl: string): Promise<{ url: string; token: string }> {
  const openid = await client.getOpenIdToken();
  const response = await fetch(`${serviceUrl}/sfu/get`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ room: roomId, openid_token: openid, device_id: client.getDeviceId() }),
  });
  if (!response.ok) throw new Error(`the call's token service refused (${response.status})`);
  const answer = (await response.json()) as Record<string, unknown>;
  if (typeof answer.url !== "string" || typeof answer.jwt !== "string") throw new Error("the call's token service gave no media server");
  return { url: answer.url, token: answer.jwt };
}
