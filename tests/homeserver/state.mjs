// The homeserver's whole state, in memory: accounts and their devices, access tokens, rooms with
// their events, and one stream position that orders everything a sync can report.
import { randomBytes } from "node:crypto";

export const id = (bytes = 9) => randomBytes(bytes).toString("base64url");

export class HomeserverState {
  constructor(serverName) {
    this.serverName = serverName;
    this.pos = 0;
    this.users = new Map(); // userId -> { password, displayname, accountData: Map, devices: Map }
    this.tokens = new Map(); // token -> { userId, deviceId }
    this.rooms = new Map(); // roomId -> Room
    this.toDevice = new Map(); // "user|device" -> [{ pos, event }]
    this.toDeviceDelay = new Map(); // userId -> ms that account's messages to devices are held back
    this.keysUploadDelay = new Map(); // userId -> ms the upload of that account's device keys takes
    this.deviceChanges = []; // [{ pos, userId }]
    this.media = new Map(); // mediaId -> { bytes, contentType, filename }
    this.waiters = new Set();
    this.log = []; // every request, as "METHOD path"
    this.logouts = []; // { userId, deviceId } of every signed-out session
    this.loginTokens = new Map(); // single sign-on login token -> userId
    this.ssoUser = null; // the local part the test identity provider signs in, or null for none
    this.openidTokens = new Map(); // OpenID token -> { userId, expires }
    this.tokenServiceChecks = 0; // OpenID tokens the token service asked the homeserver about
  }

  // Moves the stream on and wakes waiting syncs.
  bump() {
    this.pos += 1;
    for (const wake of this.waiters) wake();
    this.waiters.clear();
    return this.pos;
  }

  waitForChange(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiters.delete(wake);
        resolve();
      }, ms);
      timer.unref();
      const wake = () => {
        clearTimeout(timer);
        resolve();
      };
      this.waiters.add(wake);
    });
  }

  addUser(localpart, password) {
    const userId = `@${localpart}:${this.serverName}`;
    const displayname = localpart.charAt(0).toUpperCase() + localpart.slice(1);
    this.users.set(userId, { password, displayname, accountData: new Map(), devices: new Map() });
    return userId;
  }

  newRoom() {
    const room = {
      id: `!${id()}:${this.serverName}`,
      events: [],
      state: new Map(), // "type\u0000stateKey" -> event
      typing: new Map(), // userId -> timer
      typingPos: 0,
      receipts: new Map(), // userId -> { pos, eventId, ts, type }
    };
    this.rooms.set(room.id, room);
    return room;
  }

  // Appends an event to a room's timeline (and its state when it has a state key).
  append(room, sender, type, content, { stateKey, txn } = {}) {
    const event = {
      pos: this.bump(),
      event_id: `$${id(12)}`,
      room_id: room.id,
      type,
      sender,
      origin_server_ts: Date.now(),
      content,
    };
    if (stateKey !== undefined) {
      event.state_key = stateKey;
      room.state.set(`${type}\u0000${stateKey}`, event);
      this.delayed?.stateSent(room, sender, type, stateKey);
    }
    if (txn) event.txn = txn;
    room.events.push(event);
    return event;
  }

  membership(room, userId) {
    return room.state.get(`m.room.member\u0000${userId}`)?.content.membership ?? null;
  }

  memberEvent(room, userId) {
    return room.state.get(`m.room.member\u0000${userId}`) ?? null;
  }

  sharesRoom(a, b) {
    for (const room of this.rooms.values()) {
      const ma = this.membership(room, a);
      const mb = this.membership(room, b);
      if ((ma === "join" || ma === "invite") && (mb === "join" || mb === "invite")) return true;
    }
    return false;
  }
}

// An event as clients see it; the sender's own device learns its transaction id.
export function clientEvent(event, viewer, { withRoomId = false } = {}) {
  const out = {
    event_id: event.event_id,
    type: event.type,
    sender: event.sender,
    origin_server_ts: event.origin_server_ts,
    content: event.content,
    unsigned: {},
  };
  if (withRoomId) out.room_id = event.room_id;
  if (event.state_key !== undefined) out.state_key = event.state_key;
  if (viewer && event.txn && event.txn.userId === viewer.userId && event.txn.deviceId === viewer.deviceId)
    out.unsigned.transaction_id = event.txn.txnId;
  return out;
}
