// A call in a Matrix room, through the stub homeserver and its token service (the program's call
// commands stood in for): Ada calls, the room shows the call only once her media server connect
// answered, Bob sees it and joins, the media keys of the encrypted room go by to-device
// messages, and leaving or closing the panel empties each membership.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { CALL_MEMBER, callCommands, callMemberships as memberships, fakeDesktop, signIn, startWorld, until, waitForRooms } from "./chatHarness.mjs";

const credentials = { key: "test-key", secret: "test-secret-test-secret-test-secret" };
let world;
before(async () => {
  world = await startWorld();
  world.hs.state.livekit = { url: "ws://127.0.0.1:9/media", ...credentials };
});
after(() => world?.stop());

test("a call in an encrypted room: membership after the connect, join, keys by to-device, leave", { timeout: 180_000 }, async () => {
  const { server, hs } = world;
  const adaContext = await world.browser();
  const bobContext = await world.browser();
  const adaHeld = {};
  const bobHeld = {};
  const adaDesktop = await fakeDesktop(adaContext, callCommands(adaHeld));
  const bobDesktop = await fakeDesktop(bobContext, callCommands(bobHeld));
  const ada = await adaContext.newPage();
  const bob = await bobContext.newPage();
  const problems = [];
  for (const [who, page] of [["ada", ada], ["bob", bob]]) page.on("pageerror", (error) => problems.push(`${who}: ${error.message}`));

  await signIn(ada, server.origin, hs.origin, "ada", "pw-ada");
  await signIn(bob, server.origin, hs.origin, "bob", "pw-bob");
  await waitForRooms(ada);
  await waitForRooms(bob);
  await ada.click("button[aria-label='New room']");
  await ada.fill("dialog input[name=name]", "Huddle");
  await ada.fill("dialog input[name=invite]", "@bob:zorv.test");
  await ada.click("dialog button:has-text('Create')");
  await ada.waitForSelector(".zorv-room-title:has-text('Huddle')", { timeout: 20_000 });
  await bob.click(".zorv-invite button:has-text('Accept')", { timeout: 20_000 });
  await bob.waitForSelector(".zorv-room-title:has-text('Huddle')", { timeout: 20_000 });
  const room = [...hs.state.rooms.values()].find((r) => r.state.get("m.room.name\u0000")?.content.name === "Huddle");
  assert.equal(room.state.get("m.room.power_levels\u0000").content.events?.[CALL_MEMBER], 0, "members may hold a call membership");

  // Ada calls; her connect is held: the room does not show her in the call yet.
  let releaseAda;
  adaHeld.connect = () => new Promise((resolve) => (releaseAda = resolve));
  await ada.click("[data-zorv-call]");
  await until(() => adaDesktop.named("call_connect").length === 1, "Ada's call_connect");
  const [adaConnect] = adaDesktop.named("call_connect");
  assert.match(adaConnect.room, /^call-widget-\d+\/call-1-\d+$/);
  assert.equal(adaConnect.url, "ws://127.0.0.1:9/media");
  assert.equal(adaConnect.encrypted, true);
  const grant = JSON.parse(Buffer.from(adaConnect.token.split(".")[1], "base64url").toString());
  const adaDevice = [...hs.state.tokens.values()].find((t) => t.userId === "@ada:zorv.test").deviceId;
  assert.deepEqual([grant.iss, grant.sub, grant.video.room], [credentials.key, `@ada:zorv.test:${adaDevice}`, room.id]);
  assert.deepEqual(memberships(room), [], "no membership before the connect answered");
  assert.equal(await bob.$("[data-zorv-call-mark]"), null);

  releaseAda(`@ada:zorv.test:${adaDevice}`);
  await until(() => memberships(room).some((m) => m.device === adaDevice), "Ada's membership");
  assert.deepEqual(memberships(room), [{ key: `_@ada:zorv.test_${adaDevice}`, sender: "@ada:zorv.test", device: adaDevice }]);
  const content = room.state.get(`${CALL_MEMBER}\u0000_@ada:zorv.test_${adaDevice}`).content;
  assert.deepEqual([content.application, content.scope, content.focus_active.type, content.foci_preferred[0].livekit_alias], ["m.call", "m.room", "livekit", room.id]);
  await until(() => adaDesktop.named("set_in_call").at(-1)?.on === true, "Ada in a call for the program");

  // Bob sees the call in the list and in the room, and joins.
  await bob.waitForSelector(`.zorv-room-row[data-room-id="${room.id}"] [data-zorv-call-mark]`, { timeout: 20_000 });
  await bob.waitForSelector("[data-zorv-call]:has-text('Join call')", { timeout: 20_000 });
  const bobDevice = [...hs.state.tokens.values()].find((t) => t.userId === "@bob:zorv.test").deviceId;
  bobHeld.connect = () => `@bob:zorv.test:${bobDevice}`;
  await bob.click("[data-zorv-call]");
  await until(() => memberships(room).length === 2, "Bob's membership");
  // In the call, each room says so rather than offering to join it again.
  await bob.waitForSelector("[data-zorv-call]:has-text('In call')", { timeout: 20_000 });
  await ada.waitForSelector("[data-zorv-call]:has-text('In call')", { timeout: 20_000 });

  // Another program asks Bob's client to share: the call's picker opens.
  await bobDesktop.emit(bob, "zorv://ipc-call", { id: "s1", method: "screenshare.start", params: {} });
  const bobCall = bob.frameLocator("iframe.zorv-call-frame");
  await bobCall.locator(".zorv-share-picker .zorv-share-card:has-text('Screen 1')").waitFor({ timeout: 20_000 });
  await bobCall.locator(".zorv-share-picker button:has-text('Cancel')").click();

  // The keys: each hands the program its own and the other's, which came encrypted to its device.
  const keysOf = (desktop) => desktop.named("call_set_key").map((k) => k.identity);
  const adaId = `@ada:zorv.test:${adaDevice}`;
  const bobId = `@bob:zorv.test:${bobDevice}`;
  await until(() => keysOf(adaDesktop).includes(bobId) && keysOf(adaDesktop).includes(adaId), "Ada's keys", 60_000);
  await until(() => keysOf(bobDesktop).includes(adaId) && keysOf(bobDesktop).includes(bobId), "Bob's keys", 60_000);
  const adaOwn = adaDesktop.named("call_set_key").find((k) => k.identity === adaId);
  const adaAtBob = bobDesktop.named("call_set_key").find((k) => k.identity === adaId);
  assert.match(adaOwn.key, /^[0-9a-f]{32}$/);
  assert.deepEqual(adaAtBob, adaOwn, "Bob holds Ada's key");
  const sends = hs.state.log.filter((line) => line.startsWith("PUT /_matrix/client/v3/sendToDevice/"));
  assert.ok(sends.some((line) => line.includes("/sendToDevice/m.room.encrypted/")));
  assert.ok(!sends.some((line) => line.includes("zorv.call.encryption_keys")), "keys never travel in the clear");

  // The call frame hears the program through one listener on the main page's bridge.
  const callListeners = (desktop, page) => desktop.emit(page, "zorv://call", { event: "none", room: "none" });
  assert.equal(await callListeners(adaDesktop, ada), 1);

  // Ada leaves from the call page: her membership is emptied, the program drops her room.
  await ada.frameLocator("iframe.zorv-call-frame").locator("[data-zorv-call-button=leave]").click();
  await until(() => memberships(room).filter((m) => m.device).length === 1, "Ada's membership emptied");
  assert.deepEqual(adaDesktop.named("call_disconnect"), [{ room: adaConnect.room }]);
  await until(() => adaDesktop.named("call_forget").length === 1, "call_forget");
  assert.equal(await ada.$(".zorv-call-panel"), null);
  assert.deepEqual(adaDesktop.named("set_in_call").at(-1), { on: false });
  assert.equal(await callListeners(adaDesktop, ada), 0, "the frame's listener went with the frame");
  // Someone left: Bob makes a new key.
  await until(() => bobDesktop.named("call_set_key").filter((k) => k.identity === bobId).length === 2, "Bob's new key");

  // Bob closes the panel: his membership goes as well.
  await bob.click("[data-zorv-call-close]");
  await until(() => memberships(room).every((m) => !m.device), "Bob's membership emptied");
  await until(async () => (await bob.textContent("[data-zorv-call]")).trim() === "Call", "the room's plain Call button");
  await until(async () => (await bob.$("[data-zorv-call-mark]")) === null, "the list without the call's mark");

  // The program's exit sequence dispatches 'pagehide': the membership ends with the page.
  adaHeld.connect = () => adaId;
  await ada.click("[data-zorv-call]");
  await until(() => memberships(room).some((m) => m.device === adaDevice), "Ada in the call again");
  await ada.evaluate(() => window.dispatchEvent(new Event("pagehide")));
  await until(() => memberships(room).every((m) => !m.device), "Ada's membership emptied at pagehide");
  await until(() => adaDesktop.named("call_forget").length === 2, "the widget's calls dropped");
  assert.deepEqual(problems, []);
});
