// The room's side of a call beyond the plain join, through the stub homeserver (the program's
// call commands stood in for): a room that keeps call memberships at its state default refuses a
// member, who is told why and leaves the media server again; another device of the same account
// in the call is someone to join; the shell's talk key drives push-to-talk and the settings tell
// the program which key it is; a well-known file that never answers fails the call within its
// time limit, and the room can be called again.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { CALL_MEMBER, callCommands, callMemberships, fakeDesktop, signIn, startWorld, until, waitForRooms } from "./chatHarness.mjs";

let world;
const people = {};
before(async () => {
  world = await startWorld();
  world.hs.state.livekit = { url: "ws://127.0.0.1:9/media", key: "test-key", secret: "test-secret-test-secret-test-secret" };
  for (const [name, password] of [["ada", "pw-ada"], ["bob", "pw-bob"]]) {
    const context = await world.browser();
    const held = {};
    const commands = callCommands(held);
    const desktop = await fakeDesktop(context, commands);
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(error.message));
    await signIn(page, world.server.origin, world.hs.origin, name, password);
    await waitForRooms(page);
    const userId = `@${name}:zorv.test`;
    const deviceId = await until(() => [...world.hs.state.tokens.values()].find((t) => t.userId === userId)?.deviceId, `${name}'s device`);
    people[name] = { page, desktop, held, commands, problems, userId, deviceId, identity: `${userId}:${deviceId}` };
  }
});
after(() => world?.stop());

// A room both are in, made by Ada on another client: power levels as a server gives them, with
// or without members' call memberships lowered to 0.
function roomOnServer(name, callMembersAllowed) {
  const { state } = world.hs;
  const [ada, bob] = [people.ada.userId, people.bob.userId];
  const member = (user) => ({ membership: "join", displayname: state.users.get(user).displayname });
  const room = state.newRoom();
  state.append(room, ada, "m.room.create", { creator: ada, room_version: "10" }, { stateKey: "" });
  state.append(room, ada, "m.room.member", member(ada), { stateKey: ada });
  state.append(room, ada, "m.room.power_levels", {
    users: { [ada]: 100 }, users_default: 0, events_default: 0, state_default: 50, invite: 0, kick: 50, ban: 50, redact: 50,
    events: { "m.room.name": 50, "m.room.power_levels": 100, ...(callMembersAllowed ? { [CALL_MEMBER]: 0 } : {}) },
  }, { stateKey: "" });
  state.append(room, ada, "m.room.join_rules", { join_rule: "invite" }, { stateKey: "" });
  state.append(room, ada, "m.room.name", { name }, { stateKey: "" });
  state.append(room, bob, "m.room.member", member(bob), { stateKey: bob });
  return room;
}

async function openRoom(page, room) {
  await page.click(`.zorv-room-row[data-room-id="${room.id}"]`, { timeout: 20_000 });
  await page.waitForSelector(`.zorv-room[data-room-id="${room.id}"]`, { timeout: 20_000 });
}
const callButton = async (page) => (await page.textContent("[data-zorv-call]")).trim();

test("a room that keeps call memberships from its members: the server refuses Bob's, he is told why and leaves the media server", { timeout: 120_000 }, async () => {
  const { ada, bob } = people;
  const room = roomOnServer("Announcements", false);
  await openRoom(bob.page, room);
  bob.held.connect = () => bob.identity;
  await bob.page.click("[data-zorv-call]");
  const frame = bob.page.frameLocator("iframe.zorv-call-frame");
  const alert = frame.locator(".zorv-call-status[role=alert]");
  await alert.waitFor({ timeout: 30_000 });
  assert.equal(await alert.textContent(),
    "Could not join the call: this room does not let you take part in its calls; its admins can allow it " +
    "(the server says: You don't have permission to post that to the room. user_level (0) < send_level (50))");
  const [connect] = bob.desktop.named("call_connect");
  await until(() => bob.desktop.named("call_disconnect").length === 1, "Bob's call_disconnect");
  assert.deepEqual(bob.desktop.named("call_disconnect"), [{ room: connect.room }], "the media server left at once");
  assert.deepEqual(await frame.locator(".zorv-call-controls button").allTextContents(), ["Close"]);
  assert.equal(await frame.locator(".zorv-call-tile").count(), 0, "no tiles of a call that is not there");
  assert.deepEqual(callMemberships(room), []);
  assert.ok(!bob.desktop.named("set_in_call").some((a) => a.on), "the program never heard of a call");
  assert.equal(bob.desktop.named("call_set_microphone").length, 0, "the microphone stayed closed");
  assert.equal(await callButton(bob.page), "Call");
  await frame.locator(".zorv-call-controls button:has-text('Close')").click();
  await until(async () => (await bob.page.$(".zorv-call-panel")) === null, "the panel gone");
  await until(() => bob.desktop.named("call_forget").length === 1, "call_forget");

  // Ada holds power in the room: her membership is taken, and Bob sees a call he may not join.
  await openRoom(ada.page, room);
  ada.held.connect = () => ada.identity;
  await ada.page.click("[data-zorv-call]");
  await until(() => callMemberships(room).some((m) => m.sender === ada.userId && m.device === ada.deviceId), "Ada's membership");
  await until(async () => (await callButton(bob.page)) === "Join call", "Join call at Bob's");
  await ada.page.click("[data-zorv-call-close]");
  await until(() => callMemberships(room).every((m) => !m.device), "Ada's membership emptied");
  assert.deepEqual([...ada.problems, ...bob.problems], []);
});

test("another device of the same account in the call: this device offers to join it", { timeout: 60_000 }, async () => {
  const { ada } = people;
  const room = roomOnServer("Phones", true);
  await openRoom(ada.page, room);
  assert.equal(await callButton(ada.page), "Call");
  // Ada's phone joins the call: its membership, as that device writes it.
  const phone = "PHONE";
  world.hs.state.append(room, ada.userId, CALL_MEMBER, {
    application: "m.call", call_id: "", scope: "m.room", device_id: phone, created_ts: Date.now(), expires: 14_400_000,
    focus_active: { type: "livekit", focus_selection: "oldest_membership" }, foci_preferred: [],
  }, { stateKey: `_${ada.userId}_${phone}` });
  await until(async () => (await callButton(ada.page)) === "Join call", "Join call beside Ada's phone");
  await ada.page.waitForSelector(`.zorv-room-row[data-room-id="${room.id}"] [data-zorv-call-mark]`, { timeout: 20_000 });
  ada.held.connect = () => ada.identity;
  await ada.page.click("[data-zorv-call]");
  await until(async () => (await callButton(ada.page)) === "In call", "In call once this device is in it too");
  await ada.page.click("[data-zorv-call-close]");
  await until(async () => (await callButton(ada.page)) === "Join call", "Join call again after leaving");
  assert.deepEqual(ada.problems, []);
});

test("the shell's talk key drives push-to-talk; the settings tell the program the key, and the page's keys stand in when it cannot", { timeout: 90_000 }, async () => {
  const { ada } = people;
  const room = roomOnServer("Radio", true);
  await openRoom(ada.page, room);
  await ada.page.evaluate(() => localStorage.setItem("zorv-call-push-to-talk", "true"));
  const talkKeys = () => ada.desktop.named("set_talk_key").map((a) => a.code);
  const microphone = () => ada.desktop.named("call_set_microphone").filter((a) => a.room === ada.desktop.named("call_connect").at(-1).room).map((a) => a.enabled);
  const before = talkKeys().length;
  ada.held.connect = () => ada.identity;
  await ada.page.click("[data-zorv-call]");
  await until(() => talkKeys().length > before, "the talk key told to the program");
  assert.deepEqual(talkKeys().slice(before), ["Backquote"]);
  await until(() => microphone().length === 1, "the first microphone state");
  assert.deepEqual(microphone(), [false], "closed until the key is held");

  // The program's global key, pressed and released anywhere on the desktop.
  await ada.desktop.emit(ada.page, "zorv://talk", true);
  await until(() => microphone().length === 2, "talk down");
  await ada.desktop.emit(ada.page, "zorv://talk", false);
  await until(() => microphone().length === 3, "talk up");
  assert.deepEqual(microphone(), [false, true, false]);

  // Another key in the call's settings, then push-to-talk off: the program hears both.
  const frame = ada.page.frameLocator("iframe.zorv-call-frame");
  await frame.locator("[data-zorv-call-button=settings]").click();
  await frame.locator("[data-setting=push-to-talk-key]").click();
  await ada.page.keyboard.press("KeyT");
  await until(() => talkKeys().at(-1) === "KeyT", "the new key told");
  await frame.locator("[data-setting=push-to-talk]").uncheck();
  await until(() => talkKeys().at(-1) === null, "no talk key without push-to-talk");
  await until(() => microphone().at(-1) === true, "the microphone open without push-to-talk");
  assert.deepEqual(microphone(), [false, true, false, true], "picking the key did not talk");

  // The program cannot take the key: the main page's own key events drive push-to-talk.
  ada.commands.set_talk_key = () => {
    throw new Error("the command set_talk_key is not available in this build");
  };
  await frame.locator("[data-setting=push-to-talk]").check();
  await until(() => microphone().at(-1) === false, "closed again with push-to-talk");
  await frame.locator(".zorv-call-settings button:has-text('Done')").click();
  await ada.page.evaluate(() => (document.activeElement instanceof HTMLElement ? document.activeElement.blur() : undefined));
  const held = microphone().length;
  await ada.page.keyboard.down("KeyT");
  await until(() => microphone().length === held + 1, "the page's key down");
  await ada.page.keyboard.up("KeyT");
  await until(() => microphone().length === held + 2, "the page's key up");
  assert.deepEqual(microphone().slice(held), [true, false]);

  ada.commands.set_talk_key = () => null;
  await ada.page.click("[data-zorv-call-close]");
  await until(() => talkKeys().at(-1) === null, "the talk key given back when the call ends");
  assert.deepEqual(ada.problems, []);
});

test("a well-known file that never answers: the call says so within the limit, and the room can be called again", { timeout: 90_000 }, async () => {
  const { bob } = people;
  const room = roomOnServer("Quiet server", true);
  await openRoom(bob.page, room);
  bob.held.connect = () => bob.identity;
  world.hs.state.wellKnownStalls = true;
  const connects = bob.desktop.named("call_connect").length;
  try {
    const clicked = Date.now();
    await bob.page.click("[data-zorv-call]");
    const frame = bob.page.frameLocator("iframe.zorv-call-frame");
    const alert = frame.locator(".zorv-call-status[role=alert]");
    await alert.waitFor({ timeout: 12_000 });
    assert.equal(await alert.textContent(), "Could not join the call: the server's well-known file did not answer within 10 s");
    assert.ok(Date.now() - clicked < 12_000, `the error came after ${Date.now() - clicked} ms`);
    assert.equal(bob.desktop.named("call_connect").length, connects, "no media server without a token");
    await frame.locator(".zorv-call-controls button:has-text('Close')").click();
    await until(async () => (await bob.page.$(".zorv-call-panel")) === null, "the panel gone");
  } finally {
    world.hs.state.wellKnownStalls = false;
  }
  await bob.page.click("[data-zorv-call]");
  await until(() => callMemberships(room).some((m) => m.sender === bob.userId && m.device === bob.deviceId), "Bob in the call");
  await bob.page.click("[data-zorv-call-close]");
  await until(() => callMemberships(room).every((m) => !m.device), "Bob's membership emptied");
  assert.deepEqual(bob.problems, []);
});
