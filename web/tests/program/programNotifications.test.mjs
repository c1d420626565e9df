// Notices of new messages on the desktop: Ada's program signed in, Bob writing to her through the
// homeserver's client API, a stand-in notification service on the test's session bus (run under
// src/tests/isolated-display, so the bus and its service names are this test's alone).
import assert from "node:assert/strict";
import { request } from "node:https";
import { test } from "node:test";
import { startHomeserver } from "../../../tests/homeserver/server.mjs";
import { startNotificationService } from "./notificationService.mjs";
import { signIn, startKeyring, startProgram, until } from "./programHarness.mjs";

const ADA = "@ada:zorv.test";
const BOB = "@bob:zorv.test";

// A room Bob made and Ada has joined, made on the server directly.
function sharedRoom(state, name) {
  const room = state.newRoom();
  state.append(room, BOB, "m.room.create", { creator: BOB, room_version: "10" }, { stateKey: "" });
  state.append(room, BOB, "m.room.member", { membership: "join", displayname: "Bob" }, { stateKey: BOB });
  state.append(room, BOB, "m.room.name", { name }, { stateKey: "" });
  state.append(room, ADA, "m.room.member", { membership: "join", displayname: "Ada" }, { stateKey: ADA });
  return room;
}

// Bob's side: the client-server API over the homeserver's HTTPS, trusting its test CA.
function bobClient(hs) {
  const call = (method, path, body, token) =>
    new Promise((resolve, reject) => {
      const req = request(`${hs.origin}${path}`, {
        method,
        ca: hs.ca,
        headers: { "Content-Type": "application/json", ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      });
      req.setTimeout(10_000, () => req.destroy(new Error(`${method} ${path} timed out`)));
      req.on("error", reject);
      req.on("response", (res) => {
        let text = "";
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
      });
      req.end(JSON.stringify(body));
    });
  let token;
  let txn = 0;
  return {
    async signIn() {
      ({ access_token: token } = await call("POST", "/_matrix/client/v3/login", { type: "m.login.password", identifier: { type: "m.id.user", user: "bob" }, password: "pw-bob" }));
    },
    say: (room, body) =>
      call("PUT", `/_matrix/client/v3/rooms/${encodeURIComponent(room.id)}/send/m.room.message/t${++txn}`, { msgtype: "m.text", body }, token),
  };
}

// The homeserver with Ada and Bob in two rooms, and Ada's program signed in; `body` runs with
// them, and everything is stopped afterwards. The session bus has a keyring unlocked, as on a
// person's desktop: one started on demand has no keyring yet and puts up a window asking for a
// password to make one, which takes the focus from Ada's window while it is there.
async function withAdaAndBob(body) {
  const keyring = await startKeyring(process.env.DBUS_SESSION_BUS_ADDRESS);
  try {
    const hs = await startHomeserver({ users: [["ada", "pw-ada"], ["bob", "pw-bob"]] });
    const world = { hs, tea: sharedRoom(hs.state, "Tea time"), project: sharedRoom(hs.state, "Project Zorv"), bob: bobClient(hs) };
    let program, page;
    try {
      program = await startProgram({ QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${hs.spki}` });
      page = await program.page();
      await signIn(page, hs.origin, "ada", "pw-ada");
      await until(async () => (await page.evaluate("document.querySelectorAll('a.zorv-room-row').length")) === 2, Date.now() + 40_000, "the room list");
      await body({ ...world, program, page });
    } finally {
      page?.close();
      await program?.stop();
      await hs.stop();
    }
  } finally {
    // Also where the homeserver or the program failed: a keyring left running outlives the test.
    await keyring.stop();
  }
}

const openRoom = async (page, room) => {
  await page.evaluate(`document.querySelector('a.zorv-room-row[data-room-id=${JSON.stringify(room.id)}]').click()`);
  await until(async () => (await page.evaluate(`document.querySelector(".zorv-room")?.dataset.roomId`)) === room.id, Date.now() + 20_000, `the room ${room.id} open`);
};

const showsMessage = (page, text) =>
  until(async () => await page.evaluate(`[...document.querySelectorAll(".zorv-message")].some((m) => m.textContent.includes(${JSON.stringify(text)}))`), Date.now() + 20_000, `the message "${text}"`);

test("a message from another account shows one notice, and its click opens the room", { timeout: 150_000 }, async () => {
  const service = await startNotificationService();
  try {
    await withAdaAndBob(async ({ tea, project, bob, program, page }) => {
      assert.equal(await page.evaluate(`window.__ZORV__.invoke("plugin:notification|is_permission_granted", {})`), true);
      await openRoom(page, tea);
      // Ada's window in front (the test display's window manager does not activate new windows).
      await page.evaluate(`window.__ZORV__.invoke("plugin:window|set_focus", {})`);
      await until(async () => await page.evaluate("document.hasFocus()"), Date.now() + 10_000, "the window in front");
      await bob.signIn();

      // The room Ada is looking at gets no notice; another room gets one, with the program's name and icon.
      await bob.say(tea, "Still on for five?");
      await showsMessage(page, "Still on for five?");
      await bob.say(project, "The release is out");
      await until(async () => service.notices.length > 0, Date.now() + 20_000, "a notice");
      await new Promise((resolve) => setTimeout(resolve, 1_500));
      assert.equal(service.notices.length, 1, JSON.stringify(service.notices));
      const [notice] = service.notices;
      assert.deepEqual(
        { app: notice.app, title: notice.title, body: notice.body, actions: notice.actions, desktopEntry: notice.desktopEntry },
        { app: "Zorv", title: "Project Zorv", body: "Bob: The release is out", actions: ["default", "Open"], desktopEntry: "app.zorv.client" },
      );
      assert.ok(Array.isArray(notice.image) && notice.image[0] > 0 && notice.image[1] > 0, "the program's icon goes with it");

      // Hidden in the tray, then the notice is clicked: the window comes back with that room.
      await page.evaluate(`window.__ZORV__.invoke("plugin:window|close", {})`);
      await until(async () => (await page.evaluate("document.visibilityState")) === "hidden", Date.now() + 10_000, "the window hidden");
      await service.click(notice.id);
      await until(async () => (await page.evaluate(`document.querySelector(".zorv-room")?.dataset.roomId`)) === project.id, Date.now() + 20_000, "the notice's room open");
      // Shown again; whether it also gets the keyboard is the window manager's choice.
      await until(async () => (await page.evaluate("document.visibilityState")) === "visible", Date.now() + 10_000, "the window shown again");
      assert.equal(program.child.exitCode, null, "the program is still running");
    });
  } finally {
    service.stop();
  }
});

test("without a notification service the page is told, and nothing fails", { timeout: 120_000 }, async () => {
  await withAdaAndBob(async ({ tea, project, bob, program, page }) => {
    assert.equal(await page.evaluate(`window.__ZORV__.invoke("plugin:notification|is_permission_granted", {})`), false);
    assert.equal(await page.evaluate(`window.__ZORV__.invoke("plugin:notification|request_permission", {})`), "denied");
    const refusal = await page.evaluate(
      `window.__ZORV__.invoke("plugin:notification|notify", { options: { title: "T", body: "B" } }).then(() => "shown", (e) => String(e))`,
    );
    assert.match(refusal, /^no notification service answers on this desktop/);
    // A malformed notice is refused as such, before any service is asked.
    const malformed = await page.evaluate(`Promise.all([{}, { options: { body: "B" } }, { options: { title: "T", body: 5 } }].map((args) =>
      window.__ZORV__.invoke("plugin:notification|notify", args).then(() => "shown", (e) => String(e))))`);
    assert.deepEqual(malformed, [
      "command notify missing required key options",
      "invalid args `options` for command `notify`: a notification needs a title",
      "invalid args `options` for command `notify`: the body must be text",
    ]);
    await openRoom(page, tea);
    await bob.signIn();
    await bob.say(project, "Anyone there?");
    await until(async () => (await page.evaluate("document.title")) === "(1) Zorv", Date.now() + 20_000, "the unread count");
    await bob.say(tea, "Hello?");
    await showsMessage(page, "Hello?");
    assert.equal(program.child.exitCode, null, "the program is still running");
  });
});
