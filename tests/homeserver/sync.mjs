// /sync: everything that happened after the client's position, waiting up to its timeout when
// nothing did. Positions are the state's stream positions written as text.
import { clientEvent } from "./state.mjs";

const INITIAL_TIMELINE = 20;
const COUNTED = new Set(["m.room.message", "m.room.encrypted", "m.sticker"]);

function unreadCount(state, room, userId) {
  const receipt = room.receipts.get(userId)?.eventPos ?? state.memberEvent(room, userId)?.pos ?? 0;
  return room.events.filter((e) => e.pos > receipt && e.sender !== userId && COUNTED.has(e.type)).length;
}

function receiptEvent(room, since, viewer) {
  const content = {};
  for (const [userId, r] of room.receipts) {
    if (r.pos <= since) continue;
    if (r.type === "m.read.private" && userId !== viewer) continue;
    content[r.eventId] ??= {};
    content[r.eventId][r.type] ??= {};
    content[r.eventId][r.type][userId] = { ts: r.ts };
  }
  return Object.keys(content).length ? { type: "m.receipt", content } : null;
}

function joinedRoom(state, room, who, since) {
  const joinedAt = state.memberEvent(room, who.userId).pos;
  const fresh = since === null || joinedAt > since;
  let timeline = room.events.filter((e) => fresh || e.pos > since);
  const limited = fresh && timeline.length > INITIAL_TIMELINE;
  if (limited) timeline = timeline.slice(-INITIAL_TIMELINE);
  const inTimeline = new Set(timeline.map((e) => e.event_id));
  const stateEvents = fresh ? [...room.state.values()].filter((e) => !inTimeline.has(e.event_id)) : [];
  const ephemeral = [];
  if (fresh || room.typingPos > since) ephemeral.push({ type: "m.typing", content: { user_ids: [...room.typing.keys()] } });
  const receipts = receiptEvent(room, fresh ? 0 : since, who.userId);
  if (receipts) ephemeral.push(receipts);
  if (!fresh && timeline.length === 0 && ephemeral.length === 0) return null;
  return {
    timeline: {
      events: timeline.map((e) => clientEvent(e, who)),
      limited,
      prev_batch: `s${timeline[0]?.pos ?? state.pos + 1}`,
    },
    state: { events: stateEvents.map((e) => clientEvent(e, who)) },
    ephemeral: { events: ephemeral },
    account_data: { events: [] },
    unread_notifications: { notification_count: unreadCount(state, room, who.userId), highlight_count: 0 },
  };
}

function invitedRoom(state, room, who, since) {
  const invite = state.memberEvent(room, who.userId);
  if (since !== null && invite.pos <= since) return null;
  const shown = ["m.room.create", "m.room.name", "m.room.join_rules", "m.room.encryption"];
  const events = [...room.state.values()].filter((e) => shown.includes(e.type) || e === invite || e.state_key === invite.sender);
  return { invite_state: { events: events.map((e) => ({ type: e.type, state_key: e.state_key, sender: e.sender, content: e.content })) } };
}

function collect(state, who, since) {
  const rooms = { join: {}, invite: {}, leave: {} };
  let any = false;
  for (const room of state.rooms.values()) {
    const membership = state.membership(room, who.userId);
    const entry =
      membership === "join" ? joinedRoom(state, room, who, since) : membership === "invite" ? invitedRoom(state, room, who, since) : null;
    if (entry) {
      rooms[membership === "join" ? "join" : "invite"][room.id] = entry;
      any = true;
    }
  }
  const queue = state.toDevice.get(`${who.userId}|${who.deviceId}`) ?? [];
  // A client asking from a position has received everything before it.
  if (since !== null) while (queue.length && queue[0].pos <= since) queue.shift();
  const toDevice = queue.filter((m) => since === null || m.pos > since).map((m) => m.event);
  const changed = since === null ? [] : [...new Set(state.deviceChanges
    .filter((c) => c.pos > since && (c.userId === who.userId || state.sharesRoom(c.userId, who.userId)))
    .map((c) => c.userId))];
  const user = state.users.get(who.userId);
  const accountData = [...user.accountData].filter(([, d]) => since === null || d.pos > since).map(([type, d]) => ({ type, content: d.content }));
  const device = user.devices.get(who.deviceId);
  const otkCount = device ? device.otks.size : 0;
  any ||= toDevice.length > 0 || changed.length > 0 || accountData.length > 0;
  return {
    any,
    body: {
      next_batch: String(state.pos),
      rooms,
      to_device: { events: toDevice },
      device_lists: { changed, left: [] },
      device_one_time_keys_count: { signed_curve25519: otkCount },
      device_unused_fallback_key_types: device && device.fallback.size ? ["signed_curve25519"] : [],
      account_data: { events: accountData },
      presence: { events: [] },
    },
  };
}

export function syncRoutes(state) {
  return [
    ["GET", "/_matrix/client/v3/sync", true, async ({ who, url }) => {
      const sinceText = url.searchParams.get("since");
      const since = sinceText === null ? null : Number(sinceText) || 0;
      const timeout = Math.min(Number(url.searchParams.get("timeout")) || 0, state.longestPoll);
      const end = Date.now() + timeout;
      for (;;) {
        const { any, body } = collect(state, who, since);
        const left = end - Date.now();
        if (any || since === null || left <= 0 || state.stopped || !state.tokens.has(who.token)) return body;
        await state.waitForChange(left);
      }
    }],
  ];
}
