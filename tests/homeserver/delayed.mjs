// Delayed events, as homeservers offer them (unstable feature "org.matrix.msc4140"): a state PUT
// with the query parameter "org.matrix.msc4140.delay" (milliseconds) schedules the event instead
// of sending it and answers its delay_id; POST .../delayed_events/{delay_id} {action} restarts its
// time, cancels it or sends it at once; when its time runs out the server sends it on its own. A
// state event of another account at the same type and state key cancels it. A test turns all of
// it off with state.delayedEvents = false: the parameter is then ignored, as a server without the
// feature ignores it, and the feature is not announced.
import { MatrixError, notFound } from "./http.mjs";
import { id } from "./state.mjs";

export const DELAY_PARAMETER = "org.matrix.msc4140.delay";
export const DELAYED_EVENTS_PATH = "/_matrix/client/unstable/org.matrix.msc4140/delayed_events";

export class DelayedEvents {
  constructor(state) {
    this.state = state;
    this.pending = new Map(); // delay_id -> { room, sender, type, stateKey, content, delay, timer, restarts }
    this.expired = []; // those sent because their time ran out: { sender, stateKey }
    this.maxDelay = 24 * 60 * 60 * 1000;
  }

  schedule(room, sender, type, stateKey, content, delay) {
    if (!Number.isInteger(delay) || delay < 0) throw new MatrixError(400, "M_INVALID_PARAM", "The delay is not a number of milliseconds");
    if (delay > this.maxDelay) {
      const error = new MatrixError(400, "M_MAX_DELAY_EXCEEDED", "The requested delay exceeds the allowed maximum.");
      error.extra = { max_delay: this.maxDelay };
      throw error;
    }
    const delayId = `syd_${id(12)}`;
    const entry = { room, sender, type, stateKey, content, delay, timer: null, restarts: 0 };
    this.pending.set(delayId, entry);
    this.arm(delayId, entry);
    return delayId;
  }

  arm(delayId, entry) {
    clearTimeout(entry.timer);
    entry.timer = setTimeout(() => {
      this.expired.push({ sender: entry.sender, stateKey: entry.stateKey });
      this.send(delayId);
    }, entry.delay);
    entry.timer.unref();
  }

  send(delayId) {
    const entry = this.take(delayId);
    // Sent as its sender, if they may still send to the room.
    if (this.state.membership(entry.room, entry.sender) === "join")
      this.state.append(entry.room, entry.sender, entry.type, entry.content, { stateKey: entry.stateKey });
  }

  take(delayId) {
    const entry = this.pending.get(delayId);
    if (!entry) throw notFound("No such delayed event");
    clearTimeout(entry.timer);
    this.pending.delete(delayId);
    return entry;
  }

  update(delayId, action) {
    if (action === "restart") {
      const entry = this.pending.get(delayId);
      if (!entry) throw notFound("No such delayed event");
      entry.restarts += 1;
      this.arm(delayId, entry);
    } else if (action === "cancel") this.take(delayId);
    else if (action === "send") this.send(delayId);
    else throw new MatrixError(400, "M_INVALID_PARAM", "The action must be restart, cancel or send");
  }

  // A state event was sent: delayed ones of other accounts at that place are cancelled.
  stateSent(room, sender, type, stateKey) {
    for (const [delayId, entry] of this.pending)
      if (entry.room === room && entry.type === type && entry.stateKey === stateKey && entry.sender !== sender) this.take(delayId);
  }

  stop() {
    for (const entry of this.pending.values()) clearTimeout(entry.timer);
    this.pending.clear();
  }
}

export function delayedRoutes(state) {
  return [
    ["POST", `${DELAYED_EVENTS_PATH}/(?<delay>[^/]+)`, true, async ({ who, params, json }) => {
      if (!state.delayedEvents) throw new MatrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
      const entry = state.delayed.pending.get(params.delay);
      if (!entry || entry.sender !== who.userId) throw notFound("No such delayed event");
      state.delayed.update(params.delay, (await json()).action);
      return {};
    }],
  ];
}
