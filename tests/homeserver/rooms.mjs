// Rooms: creation, membership, sending, state, history, typing and receipts.
import { clientEvent } from "./state.mjs";
import { DELAY_PARAMETER } from "./delayed.mjs";
import { MatrixError, forbidden, notFound } from "./http.mjs";

export function roomRoutes(state) {
  const room = (roomId) => {
    const found = state.rooms.get(roomId);
    if (!found) throw notFound("No such room");
    return found;
  };
  const joined = (roomId, userId) => {
    const found = room(roomId);
    if (state.membership(found, userId) !== "join") throw forbidden(`${userId} is not in the room`);
    return found;
  };
  // A state event needs the power level the room's power levels ask for its type (else their
  // state_default); without power levels the creator has 100, everyone else 0 and 0 is enough.
  const mayPostState = (r, userId, type) => {
    const levels = r.state.get("m.room.power_levels\u0000")?.content;
    const creator = r.state.get("m.room.create\u0000")?.sender;
    const level = (value, fallback) => (Number.isInteger(value) ? value : fallback);
    const userLevel = levels ? level(levels.users?.[userId], level(levels.users_default, 0)) : userId === creator ? 100 : 0;
    const needed = levels ? level(levels.events?.[type], level(levels.state_default, 50)) : 0;
    if (userLevel < needed) throw forbidden(`You don't have permission to post that to the room. user_level (${userLevel}) < send_level (${needed})`);
  };
  const member = (who, membership) => ({ membership, displayname: state.users.get(who)?.displayname });

  const join = (roomId, userId) => {
    const found = room(roomId);
    const now = state.membership(found, userId);
    const rule = found.state.get("m.room.join_rules\u0000")?.content.join_rule;
    if (now !== "join" && now !== "invite" && rule !== "public") throw forbidden("You are not invited to this room");
    if (now !== "join") state.append(found, userId, "m.room.member", member(userId, "join"), { stateKey: userId });
    return { room_id: found.id };
  };

  return [
    ["POST", "/_matrix/client/v3/createRoom", true, async ({ who, json }) => {
      const body = await json();
      const r = state.newRoom();
      const me = who.userId;
      const add = (type, content, stateKey = "") => state.append(r, me, type, content, { stateKey });
      add("m.room.create", { creator: me, room_version: "10" });
      add("m.room.member", member(me, "join"), me);
      add("m.room.power_levels", {
        users: { [me]: 100 }, users_default: 0, events_default: 0, state_default: 50, invite: 0, kick: 50, ban: 50, redact: 50,
        ...(body.power_level_content_override ?? {}),
      });
      add("m.room.join_rules", { join_rule: body.preset === "public_chat" ? "public" : "invite" });
      add("m.room.history_visibility", { history_visibility: "shared" });
      if (body.name) add("m.room.name", { name: String(body.name) });
      if (body.topic) add("m.room.topic", { topic: String(body.topic) });
      for (const s of body.initial_state ?? []) add(s.type, s.content, s.state_key ?? "");
      for (const invitee of body.invite ?? []) add("m.room.member", { ...member(invitee, "invite"), is_direct: !!body.is_direct }, invitee);
      return { room_id: r.id };
    }],
    ["POST", "/_matrix/client/v3/rooms/(?<room>[^/]+)/invite", true, async ({ who, params, json }) => {
      const r = joined(params.room, who.userId);
      const { user_id: invitee } = await json();
      if (!state.users.has(invitee)) throw notFound(`${invitee} does not exist`);
      if (state.membership(r, invitee) !== "join")
        state.append(r, who.userId, "m.room.member", member(invitee, "invite"), { stateKey: invitee });
      return {};
    }],
    ["POST", "/_matrix/client/v3/(?:join|rooms)/(?<room>[^/]+)(?:/join)?", true, ({ who, params }) => join(params.room, who.userId)],
    ["POST", "/_matrix/client/v3/rooms/(?<room>[^/]+)/leave", true, ({ who, params }) => {
      const r = room(params.room);
      state.append(r, who.userId, "m.room.member", member(who.userId, "leave"), { stateKey: who.userId });
      return {};
    }],
    ["PUT", "/_matrix/client/v3/rooms/(?<room>[^/]+)/send/(?<type>[^/]+)/(?<txn>[^/]+)", true, async ({ who, params, json }) => {
      const r = joined(params.room, who.userId);
      const txn = { userId: who.userId, deviceId: who.deviceId, txnId: params.txn };
      const seen = r.events.find((e) => e.txn && e.txn.userId === txn.userId && e.txn.deviceId === txn.deviceId && e.txn.txnId === txn.txnId);
      if (seen) return { event_id: seen.event_id };
      if (state.failSends > 0) {
        state.failSends -= 1;
        throw new MatrixError(500, "M_UNKNOWN", "Sending failed for the test");
      }
      return { event_id: state.append(r, who.userId, params.type, await json(), { txn }).event_id };
    }],
    // With delayed events on, the delay parameter schedules the event instead (delayed.mjs).
    ["PUT", "/_matrix/client/v3/rooms/(?<room>[^/]+)/state/(?<type>[^/]+)(?:/(?<key>[^/]*))?", true, async ({ who, params, json, url }) => {
      const r = joined(params.room, who.userId);
      mayPostState(r, who.userId, params.type);
      const content = await json();
      const delay = url.searchParams.get(DELAY_PARAMETER);
      if (delay !== null && state.delayedEvents)
        return { delay_id: state.delayed.schedule(r, who.userId, params.type, params.key ?? "", content, Number(delay)) };
      return { event_id: state.append(r, who.userId, params.type, content, { stateKey: params.key ?? "" }).event_id };
    }],
    ["GET", "/_matrix/client/v3/rooms/(?<room>[^/]+)/state/(?<type>[^/]+)(?:/(?<key>[^/]*))?", true, ({ who, params }) => {
      const r = joined(params.room, who.userId);
      const event = r.state.get(`${params.type}\u0000${params.key ?? ""}`);
      if (!event) throw notFound("Event not found");
      return event.content;
    }],
    ["GET", "/_matrix/client/v3/rooms/(?<room>[^/]+)/state", true, ({ who, params }) =>
      [...joined(params.room, who.userId).state.values()].map((e) => clientEvent(e, who, { withRoomId: true }))],
    ["GET", "/_matrix/client/v3/rooms/(?<room>[^/]+)/members", true, ({ who, params }) => ({
      chunk: [...joined(params.room, who.userId).state.values()]
        .filter((e) => e.type === "m.room.member")
        .map((e) => clientEvent(e, who, { withRoomId: true })),
    })],
    ["GET", "/_matrix/client/v3/rooms/(?<room>[^/]+)/joined_members", true, ({ who, params }) => {
      const r = joined(params.room, who.userId);
      const out = {};
      for (const e of r.state.values())
        if (e.type === "m.room.member" && e.content.membership === "join") out[e.state_key] = { display_name: e.content.displayname };
      return { joined: out };
    }],
    ["GET", "/_matrix/client/v3/rooms/(?<room>[^/]+)/event/(?<event>[^/]+)", true, ({ who, params }) => {
      const event = joined(params.room, who.userId).events.find((e) => e.event_id === params.event);
      if (!event) throw notFound("Event not found");
      return clientEvent(event, who, { withRoomId: true });
    }],
    ["GET", "/_matrix/client/v3/rooms/(?<room>[^/]+)/messages", true, ({ who, params, url }) => {
      const r = joined(params.room, who.userId);
      const from = Number((url.searchParams.get("from") ?? "").replace(/^s/, "")) || state.pos + 1;
      const limit = Math.min(Number(url.searchParams.get("limit")) || 10, 100);
      const backwards = url.searchParams.get("dir") !== "f";
      const events = backwards
        ? r.events.filter((e) => e.pos < from).slice(-limit).reverse()
        : r.events.filter((e) => e.pos >= from).slice(0, limit);
      const answer = { chunk: events.map((e) => clientEvent(e, who, { withRoomId: true })), start: `s${from}` };
      if (events.length === limit) answer.end = `s${backwards ? events.at(-1).pos : events.at(-1).pos + 1}`;
      return answer;
    }],
    ["PUT", "/_matrix/client/v3/rooms/(?<room>[^/]+)/typing/(?<user>[^/]+)", true, async ({ who, params, json }) => {
      const r = joined(params.room, who.userId);
      const body = await json();
      clearTimeout(r.typing.get(who.userId));
      r.typing.delete(who.userId);
      if (body.typing) {
        const timer = setTimeout(() => {
          r.typing.delete(who.userId);
          r.typingPos = state.bump();
        }, Math.min(Number(body.timeout) || 30_000, 120_000));
        timer.unref();
        r.typing.set(who.userId, timer);
      }
      r.typingPos = state.bump();
      return {};
    }],
    ["POST", "/_matrix/client/v3/rooms/(?<room>[^/]+)/receipt/(?<type>[^/]+)/(?<event>[^/]+)", true, ({ who, params }) => {
      const r = joined(params.room, who.userId);
      const event = r.events.find((e) => e.event_id === params.event);
      if (!event) throw notFound("Event not found");
      r.receipts.set(who.userId, { pos: state.bump(), eventPos: event.pos, eventId: event.event_id, ts: Date.now(), type: params.type });
      return {};
    }],
    ["POST", "/_matrix/client/v3/rooms/(?<room>[^/]+)/read_markers", true, async ({ who, params, json }) => {
      const r = joined(params.room, who.userId);
      const body = await json();
      const eventId = body["m.read"] ?? body["m.read.private"];
      const event = eventId && r.events.find((e) => e.event_id === eventId);
      if (event)
        r.receipts.set(who.userId, { pos: state.bump(), eventPos: event.pos, eventId, ts: Date.now(), type: body["m.read"] ? "m.read" : "m.read.private" });
      return {};
    }],
  ];
}
