// Set-up of the chat tests: the stub homeserver beside the program's local server, browsers that
// trust the homeserver's test certificate, and steps a person takes in the client.
import { startHomeserver } from "../../../tests/homeserver/server.mjs";
import { launch, profileDir, removeDir, startServer } from "./harness.mjs";
export { until } from "./harness.mjs";

export async function startWorld(users = [["ada", "pw-ada"], ["bob", "pw-bob"]]) {
  const server = await startServer();
  const hs = await startHomeserver({ users });
  const opened = [];
  return {
    server,
    hs,
    // A browser profile of its own: one person at one computer.
    async browser() {
      const dir = profileDir();
      const context = await launch(dir, { args: [`--ignore-certificate-errors-spki-list=${hs.spki}`] });
      opened.push({ context, dir });
      return context;
    },
    async stop() {
      for (const { context, dir } of opened) {
        await context.close().catch(() => undefined);
        removeDir(dir);
      }
      await hs.stop();
      await server.stop();
    },
  };
}

export async function signIn(page, origin, homeserver, user, password) {
  await page.goto(`${origin}/`);
  await page.waitForSelector("#zorv-sign-in", { timeout: 30_000 });
  await page.fill("#zorv-sign-in-user", user);
  await page.fill("#zorv-sign-in-password", password);
  await page.fill("#zorv-sign-in-homeserver", homeserver);
  await page.click("#zorv-sign-in button[type=submit]");
}

export async function waitForRooms(page) {
  await page.waitForSelector(".zorv-room-list .zorv-section", { timeout: 30_000 });
}

// A read receipt of `userId` at `event`, put on the stub homeserver as if their client sent it.
export function readUpTo(state, room, userId, event) {
  room.receipts.set(userId, { pos: state.bump(), eventPos: event.pos, eventId: event.event_id, ts: Date.now(), type: "m.read" });
}

const ADA = "@ada:zorv.test";
const BOB = "@bob:zorv.test";

// A three-line message of Bob's, put on the stub homeserver.
export const bobSays = (state, room, text) => state.append(room, BOB, "m.room.message", { msgtype: "m.text", body: `${text}\nsecond line\nthird line` });

// A room Ada and Bob are in, made on the stub homeserver, with Bob's messages "Message 1" to
// "Message <messages>", of which Ada has read those up to message `read`.
export function talkOnServer(state, name, messages, read = messages) {
  const member = (user) => ({ membership: "join", displayname: state.users.get(user).displayname });
  const room = state.newRoom();
  state.append(room, BOB, "m.room.create", { creator: BOB, room_version: "10" }, { stateKey: "" });
  state.append(room, BOB, "m.room.member", member(BOB), { stateKey: BOB });
  state.append(room, BOB, "m.room.join_rules", { join_rule: "invite" }, { stateKey: "" });
  state.append(room, BOB, "m.room.name", { name }, { stateKey: "" });
  state.append(room, ADA, "m.room.member", member(ADA), { stateKey: ADA });
  for (let i = 1; i <= messages; i++) {
    const event = bobSays(state, room, `Message ${i}`);
    if (i === read) readUpTo(state, room, ADA, event);
  }
  return room;
}

// Ada signed in, in a 1200×760 window, once her list shows `rooms` rooms; the page's errors go
// into `problems`.
export async function adaWithRooms(world, rooms, problems) {
  const page = await (await world.browser()).newPage();
  page.on("pageerror", (error) => problems.push(error.message));
  await page.setViewportSize({ width: 1200, height: 760 });
  await signIn(page, world.server.origin, world.hs.origin, "ada", "pw-ada");
  await waitForRooms(page);
  await page.waitForFunction((rooms) => document.querySelectorAll(".zorv-room-row").length === rooms, rooms, { timeout: 30_000 });
  return page;
}

// How far the open room's timeline is from its end.
export const fromEnd = (page) => page.$eval(".zorv-timeline-scroll", (s) => s.scrollHeight - s.scrollTop - s.clientHeight);
// Two frames: whatever the page does after a change in its content has been done.
export const settled = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

export async function sendText(page, text) {
  await page.fill(".zorv-composer-input", text);
  await page.press(".zorv-composer-input", "Enter");
}

// Every value the page keeps in localStorage, as one text.
export function localStorageText(page) {
  return page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
}

export const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGM4EaBBEmIY1TCqYfhqAAC/xkAQB0UFtwAAAABJRU5ErkJggg==",
  "base64",
);

// Stands in for the desktop program's page bridge: commands are answered here in the test (and
// survive reloads), events are sent with emit(). Commands without an answer fail the way the
// program's unbuilt ones do.
export async function fakeDesktop(context, answers = {}) {
  const calls = [];
  const store = new Map();
  const builtIn = {
    session_secret_get: ({ userId }) => store.get(userId) ?? null,
    session_secret_set: ({ userId, secret }) => void store.set(userId, secret) ?? null,
    session_secret_delete: ({ userId }) => void store.delete(userId) ?? null,
    local_storage_rewrite: () => null,
  };
  await context.exposeBinding("__zorvTestInvoke", async (_source, name, args, options) => {
    calls.push([name, args, options]);
    const answer = answers[name] ?? builtIn[name];
    if (!answer) throw new Error(`the command ${name} is not available in this build`);
    return answer(args ?? {}, options ?? {});
  });
  await context.addInitScript(() => {
    const listeners = {};
    window.__zorvTestEmit = (event, payload) => {
      for (const handler of listeners[event] ?? []) handler({ event, payload });
      return (listeners[event] ?? []).length;
    };
    window.__ZORV__ = {
      invoke: (name, args, options) =>
        window.__zorvTestInvoke(name, ArrayBuffer.isView(args) ? { bytes: Array.from(args) } : (args ?? {}), options ?? {}),
      listen(event, handler) {
        (listeners[event] ??= []).push(handler);
        return () => (listeners[event] = listeners[event].filter((h) => h !== handler));
      },
    };
  });
  return {
    calls,
    store,
    named: (name) => calls.filter(([n]) => n === name).map(([, args]) => args),
    withOptions: (name) => calls.filter(([n]) => n === name).map(([, args, options]) => ({ args, options })),
    emit: (page, event, payload) => page.evaluate(([e, p]) => window.__zorvTestEmit(e, p), [event, payload]),
  };
}

// The call's commands of the program, stood in for: call_connect answers what held.connect gives
// (it may hold the answer back), the rest answer nothing; answers in `more` replace them.
export function callCommands(held, more = {}) {
  return {
    call_available: () => true,
    call_connect: (args) => (held.connect ? held.connect(args) : "ignored"),
    call_set_input_volume: () => null,
    call_set_microphone: () => null,
    call_set_key: () => null,
    call_set_volume: () => null,
    call_disconnect: () => null,
    call_forget: () => null,
    call_picture_stop: () => null,
    set_in_call: () => null,
    set_talk_key: () => null,
    set_badge: () => null,
    set_close_to_tray: () => null,
    set_tray_texts: () => null,
    set_webview_language: () => null,
    set_shortcuts: () => [],
    ipc_state: () => null,
    ipc_reply: () => null,
    call_share_sources: () => [{ kind: "screen", id: "0", title: "Screen 1" }],
    call_share_thumbnail: () => null,
    call_can_share_sound: () => false,
    ...more,
  };
}

export const CALL_MEMBER = "org.matrix.msc3401.call.member";

// The call memberships the stub homeserver holds for a room.
export const callMemberships = (room) =>
  [...room.state.values()].filter((e) => e.type === CALL_MEMBER).map((e) => ({ key: e.state_key, sender: e.sender, device: e.content.device_id ?? null }));
