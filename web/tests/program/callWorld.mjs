// Two people at two computers, for calls from end to end: the test media server program, the stub
// homeserver with the call's token service pointed at it, and per person a program of its own
// (own folders, own PulseAudio server) signed in through its page. Every wait is bounded.
import { startHomeserver } from "../../../tests/homeserver/server.mjs";
import { startMediaServer } from "../../../tests/livekit_server/standalone/mediaServer.mjs";
import { signIn, startProgram, until } from "./programHarness.mjs";
import { startPulse } from "./pulse.mjs";

export const CALL_MEMBER = "org.matrix.msc3401.call.member";
const credentials = { key: "e2e-key", secret: "e2e-secret-e2e-secret-e2e-secret-e2e" };

// The call page inside a person's main page: `body` is an expression over `d`, the call frame's
// document (null while there is no frame).
const inFrame = (body) =>
  `(() => { const d = document.querySelector("iframe.zorv-call-frame")?.contentDocument ?? null; return (${body}); })()`;

class Person {
  constructor(world, name, program, page, pulse) {
    Object.assign(this, { world, name, program, page, pulse });
    this.userId = `@${name}:${world.hs.state.serverName}`;
  }

  get deviceId() {
    return [...this.world.hs.state.tokens.values()].find((t) => t.userId === this.userId)?.deviceId ?? null;
  }

  // The media server identity the token service gives this person's device.
  get identity() {
    return `${this.userId}:${this.deviceId}`;
  }

  evaluate(expression) {
    return this.page.evaluate(expression);
  }

  frame(body) {
    return this.page.evaluate(inFrame(body));
  }

  async until(expression, what, limit = 20_000) {
    let last;
    try {
      await until(async () => (last = await this.evaluate(expression)), Date.now() + limit, `${this.name}: ${what}`);
    } catch (error) {
      error.message += ` (last: ${JSON.stringify(last)})`;
      throw error;
    }
    return last;
  }

  untilFrame(body, what, limit) {
    return this.until(inFrame(body), what, limit);
  }

  async openRoom(roomId) {
    const row = `a.zorv-room-row[data-room-id=${JSON.stringify(roomId)}]`;
    await this.until(`!!document.querySelector(${JSON.stringify(row)})`, `the room ${roomId} in the list`, 40_000);
    await this.evaluate(`document.querySelector(${JSON.stringify(row)}).click()`);
    await this.until(`document.querySelector(".zorv-room")?.dataset.roomId === ${JSON.stringify(roomId)}`, "the room open");
  }

  // Makes an encrypted room through the page's "New room" dialog, inviting `invitee`; its id.
  async createEncryptedRoom(name, invitee) {
    await this.evaluate(`document.querySelector("button[aria-label='New room']").click()`);
    await this.until(`!!document.querySelector("dialog input[name=name]")`, "the new room dialog");
    await this.evaluate(`(() => {
      const dialog = document.querySelector("dialog[open]") ?? document.querySelector("dialog");
      dialog.querySelector("input[name=name]").value = ${JSON.stringify(name)};
      dialog.querySelector("input[name=invite]").value = ${JSON.stringify(invitee.userId)};
      if (!dialog.querySelector("input[name=encrypted]").checked) throw new Error("a new room is encrypted by default");
      [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim() === "Create").click();
    })()`);
    await this.until(`[...document.querySelectorAll(".zorv-room-title")].some((t) => t.textContent === ${JSON.stringify(name)})`, "the new room");
    return this.evaluate(`document.querySelector(".zorv-room").dataset.roomId`);
  }

  async acceptInvite(roomId) {
    const invite = `.zorv-invite[data-room-id=${JSON.stringify(roomId)}]`;
    await this.until(`!!document.querySelector(${JSON.stringify(invite)})`, "the invite", 30_000);
    await this.evaluate(`[...document.querySelector(${JSON.stringify(invite)}).querySelectorAll("button")].find((b) => b.textContent.trim() === "Accept").click()`);
    await this.until(`document.querySelector(".zorv-room")?.dataset.roomId === ${JSON.stringify(roomId)}`, "the joined room open");
  }

  // The room header's call button's text ("Call" or "Join call").
  callButtonText() {
    return this.evaluate(`document.querySelector("[data-zorv-call]")?.textContent.trim() ?? null`);
  }

  clickCall() {
    return this.evaluate(`document.querySelector("[data-zorv-call]").click()`);
  }

  // The call page's tiles: identity, whether it is the own one, muted.
  tiles() {
    return this.frame(`d ? [...d.querySelectorAll(".zorv-call-tile")].map((t) => ({
      identity: t.dataset.identity, local: t.classList.contains("zorv-local"), muted: t.dataset.muted === "true",
    })) : []`);
  }

  // Waits until the call page has joined the media server (its own tile shows); fails at once with
  // the page's text when it could not join.
  async untilJoined(limit = 20_000) {
    const state = await this.untilFrame(`d?.querySelector(".zorv-call-tile.zorv-local") ? "joined"
      : /^Could not join/.test(d?.querySelector(".zorv-call-status")?.textContent ?? "") ? d.querySelector(".zorv-call-status").textContent : ""`,
    "the call joined", limit);
    if (state !== "joined") throw new Error(`${this.name}'s call page: ${state}`);
  }

  clickInCall(button) {
    return this.frame(`d.querySelector('[data-zorv-call-button=${button}]').click()`);
  }
}

export async function startCallWorld(names = ["ada", "bob"]) {
  const world = { people: {}, started: [] };
  const stopAll = async () => {
    for (const stop of world.started.reverse()) await stop().catch((error) => console.error("stopping:", error));
  };
  try {
    world.media = await startMediaServer(credentials);
    world.started.push(() => world.media.stop());
    world.hs = await startHomeserver({ users: names.map((n) => [n, `pw-${n}`]), livekit: { url: world.media.url, ...credentials } });
    world.started.push(() => world.hs.stop());
    await Promise.all(names.map(async (name) => {
      const pulse = await startPulse(name);
      world.started.push(() => pulse.stop());
      const program = await startProgram({
        QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${world.hs.spki}`,
        // The media server is on this machine, in a namespace with nothing but loopback.
        ZORV_WEBRTC_LOOPBACK: "1",
        ...pulse.env,
      }, { logName: `program-call-${name}.log` });
      world.started.push(() => program.stop());
      const page = await program.page();
      world.started.push(async () => page.close());
      const person = new Person(world, name, program, page, pulse);
      await signIn(page, world.hs.origin, name, `pw-${name}`);
      await person.until("!!document.querySelector('.zorv-room-list .zorv-section')", "the room list", 40_000);
      world.people[name] = person;
    }));
  } catch (error) {
    await stopAll();
    throw error;
  }
  // In the order given, whoever signed in first: the first makes the shared rooms.
  world.people = Object.fromEntries(names.map((name) => [name, world.people[name]]));
  world.stop = stopAll;
  return world;
}

// A room everyone is in, made on the server directly (unencrypted).
export function sharedRoom(world, name) {
  const { state } = world.hs;
  const users = Object.values(world.people).map((p) => p.userId);
  const [creator] = users;
  const member = (user) => ({ membership: "join", displayname: state.users.get(user).displayname });
  const room = state.newRoom();
  state.append(room, creator, "m.room.create", { creator, room_version: "10" }, { stateKey: "" });
  state.append(room, creator, "m.room.member", member(creator), { stateKey: creator });
  state.append(room, creator, "m.room.power_levels", {
    users: { [creator]: 100 }, users_default: 0, events_default: 0, state_default: 50,
    events: { [CALL_MEMBER]: 0 },
  }, { stateKey: "" });
  state.append(room, creator, "m.room.join_rules", { join_rule: "public" }, { stateKey: "" });
  state.append(room, creator, "m.room.name", { name }, { stateKey: "" });
  for (const user of users.slice(1))
    state.append(room, user, "m.room.member", member(user), { stateKey: user });
  return room;
}

// The call memberships the server holds for a room: state key and content.
export function memberships(room) {
  return [...room.state.values()].filter((e) => e.type === CALL_MEMBER).map((e) => ({ key: e.state_key, sender: e.sender, content: e.content }));
}
