// The call page in headless Chromium with a fake program and a fake host: room names, joining in
// the right order, tiles that follow the events, raw and JPEG pictures, a hidden page and sharing.
// Device errors, picture windows, push-to-talk, others' sound, share bitrates and the tile grid are
// in callPageControls.test.mjs.
import assert from "node:assert/strict";
import { test } from "node:test";
import { join } from "node:path";
import { i420, jpeg, pixelAt } from "./callHarness.mjs";
import { BLUE, PNG, RED, joined, ring, tile, useCallPages } from "./callPageWorld.mjs";
import { outputDir, until } from "./harness.mjs";

const { openCall, origin } = useCallPages();

test("rooms are named after the widget; the room hears of the call only once the media server took us in", { timeout: 90_000 }, async () => {
  const { page, fake, errors } = await openCall({}, "/call.html?widgetId=w7", { held: ["call_connect"] });
  await until(() => fake.named("call_connect").length === 1, "call_connect");
  const [connect] = fake.named("call_connect");
  assert.match(connect.room, /^w7\/call-1-\d{13}$/);
  assert.deepEqual({ ...connect, room: undefined }, { room: undefined, url: "ws://media.test:7880", token: "room-token", encrypted: false });
  assert.deepEqual(await fake.hostLog(page), [], "not in the call before call_connect answered");
  assert.equal(fake.named("call_set_microphone").length, 0);
  fake.release("call_connect", "ada:DEV");
  await joined(page);
  assert.deepEqual(await fake.hostLog(page), [["joined", "ada:DEV"]]);
  const order = fake.calls.map(([n]) => n).filter((n) => ["call_connect", "call_set_input_volume", "call_set_microphone"].includes(n));
  assert.deepEqual(order, ["call_connect", "call_set_input_volume", "call_set_microphone"]);
  assert.deepEqual(fake.named("call_set_microphone")[0], { room: connect.room, enabled: true, noiseSuppression: true, autoGainControl: true, bitrate: 64000, device: null });

  // A failed connect: the page says so and the room never hears of us.
  fake.hold("call_connect");
  await page.goto(`${origin()}/call.html`);
  await until(() => fake.named("call_connect").length === 2, "the second call_connect");
  assert.match(fake.named("call_connect")[1].room, /^frame\/call-1-\d{13}$/);
  fake.fail("call_connect", "the media server refused the token");
  await page.waitForSelector(".zorv-call-status[role=alert]:has-text('Could not join the call: the media server refused the token')");
  assert.deepEqual(await page.$$eval(".zorv-call-controls button", (buttons) => buttons.map((b) => b.textContent)), ["Close"], "nothing of a call that is not there");
  assert.deepEqual(await fake.hostLog(page), []);
  assert.deepEqual(errors, []);
});

test("the tiles follow the events: names, speaking, muted marks, leaving, reconnecting", { timeout: 90_000 }, async () => {
  const { page, fake, errors } = await openCall();
  await joined(page);
  const room = fake.named("call_connect")[0].room;
  const send = (payload) => fake.emit(page, { room, ...payload });
  await send({ event: "participant_joined", identity: "bob:DEV" });
  await send({ event: "track", identity: "bob:DEV", source: "microphone", sid: "TR_a", subscribed: true, muted: false });
  await send({ event: "speaking", identities: ["bob:DEV"] });
  assert.deepEqual(await tile(page, "bob:DEV"), { speaking: "true", muted: "false", name: "Bob", pictures: 0 });
  await until(async () => await ring(page, "bob:DEV"), "a ring around Bob's tile");
  assert.equal(await ring(page, "ada:DEV"), false, "none around Ada's");
  assert.equal((await tile(page, "ada:DEV")).name, "Ada (you)");
  await send({ event: "microphone", enabled: true });
  assert.equal((await tile(page, "ada:DEV")).muted, "false");

  await send({ event: "muted", identity: "bob:DEV", source: "microphone", sid: "TR_a", muted: true });
  assert.equal((await tile(page, "bob:DEV")).muted, "true");
  assert.equal(await page.isVisible(".zorv-call-tile[data-identity='bob:DEV'] .zorv-call-muted-mark"), true);
  // The end of a track with another sid leaves Bob's microphone as it is.
  await send({ event: "track", identity: "bob:DEV", source: "microphone", sid: "TR_old", subscribed: false, muted: false });
  await send({ event: "muted", identity: "bob:DEV", source: "microphone", sid: "TR_a", muted: false });
  assert.equal((await tile(page, "bob:DEV")).muted, "false");
  // Nobody speaks.
  await send({ event: "speaking", identities: [] });
  assert.deepEqual([(await tile(page, "bob:DEV")).speaking, (await tile(page, "ada:DEV")).speaking], ["false", "false"]);
  await until(async () => !(await ring(page, "bob:DEV")), "Bob's ring gone");
  // Events of other rooms change nothing.
  await fake.emit(page, { room: "w7/call-99-1", event: "participant_left", identity: "bob:DEV" });
  assert.ok(await tile(page, "bob:DEV"));

  await send({ event: "reconnecting" });
  assert.equal(await page.isVisible(".zorv-call-banner:has-text('Reconnecting…')"), true);
  await send({ event: "reconnected" });
  assert.equal(await page.isVisible(".zorv-call-banner"), false);
  await send({ event: "participant_left", identity: "bob:DEV" });
  assert.equal(await tile(page, "bob:DEV"), null);
  assert.deepEqual(await page.$$eval(".zorv-call-departure", (lines) => lines.map((l) => l.textContent)), ["Bob left the call"]);
  await page.waitForSelector(".zorv-call-departure", { state: "detached", timeout: 10_000 });

  // Muting goes through the voice state; keys go to the program as hexadecimal.
  await page.click("[data-zorv-call-button=microphone]");
  await until(() => fake.named("call_set_microphone").some((a) => a.enabled === false), "the microphone off");
  assert.equal(await page.textContent("[data-zorv-call-button=microphone]"), "Unmute");
  await page.evaluate(() => window.__hostKey("bob:DEV", 2, [1, 0xab, 0xff]));
  await until(() => fake.named("call_set_key").length === 1, "call_set_key");
  assert.deepEqual(fake.named("call_set_key")[0], { identity: "bob:DEV", index: 2, key: "01abff" });

  await send({ event: "disconnected", reason: "server" });
  await page.waitForSelector(".zorv-call-status:has-text('You left the call.')");
  assert.deepEqual((await fake.hostLog(page)).slice(-2), [["left"], ["ended"]]);
  assert.equal(fake.named("call_disconnect").length, 0, "the room was already gone");
  assert.deepEqual(errors, []);
});

test("raw pictures are drawn with their colours; odd or wrong-length ones are not drawn raw; JPEG follows", { timeout: 90_000 }, async () => {
  const pictures = {
    "bob:DEV": () => i420(16, 16, RED, BLUE),
    "carol:DEV": (raw) => (raw ? i420(15, 16, RED, RED) : jpeg("green")),
    "dave:DEV": (raw) => (raw ? i420(16, 16, RED, RED, { extra: 3 }) : new Uint8Array(0)),
  };
  const { page, fake, errors } = await openCall({ call_picture: ({ identity, raw }) => pictures[identity]?.(raw) ?? new Uint8Array(0) });
  await joined(page);
  const room = fake.named("call_connect")[0].room;
  for (const identity of Object.keys(pictures)) {
    await fake.emit(page, { room, event: "participant_joined", identity });
    await fake.emit(page, { room, event: "track", identity, source: "camera", sid: `TR_${identity}`, subscribed: true, muted: false });
  }
  const key = (identity) => `${room}/${identity}/camera`;
  const near = (got, want) => got && got.every((c, i) => Math.abs(c - want[i]) <= 24);
  await until(async () => near(await pixelAt(page, key("bob:DEV"), 0.5, 0.25), [255, 0, 0]), "red at the top of Bob's picture");
  assert.ok(near(await pixelAt(page, key("bob:DEV"), 0.5, 0.75), [0, 0, 255]), `blue below: ${await pixelAt(page, key("bob:DEV"), 0.5, 0.75)}`);
  await page.screenshot({ path: join(outputDir, "call-page-pictures.png") });
  const bobAsks = fake.named("call_picture").filter((a) => a.identity === "bob:DEV");
  assert.deepEqual({ ...bobAsks[0], width: 0, height: 0 }, { room, identity: "bob:DEV", source: "camera", width: 0, height: 0, fresh: true, raw: true });
  assert.ok(bobAsks[0].width >= 2 && bobAsks[0].height >= 2);
  assert.equal(bobAsks[1].fresh, false);

  // Carol's odd width and Dave's wrong length: asked again without raw, Carol's JPEG drawn.
  for (const identity of ["carol:DEV", "dave:DEV"])
    await until(() => fake.named("call_picture").some((a) => a.identity === identity && a.raw === false), `${identity} asked without raw`);
  await until(async () => near(await pixelAt(page, key("carol:DEV"), 0.5, 0.5), [0, 128, 0]), "Carol's green JPEG");
  const daveCanvas = await page.evaluate((k) => {
    const c = document.querySelector(`.zorv-call-picture-holder[data-key="${CSS.escape(k)}"] canvas`);
    return { width: c.width, raw: !!c.getContext("2d") };
  }, key("dave:DEV"));
  assert.deepEqual(daveCanvas, { width: 300, raw: true }, "a plain canvas, nothing drawn on it");

  // Bob's camera goes: its loop stops on the program's side.
  await fake.emit(page, { room, event: "track", identity: "bob:DEV", source: "camera", sid: "TR_bob:DEV", subscribed: false, muted: false });
  await until(() => fake.named("call_picture_stop").some((a) => a.identity === "bob:DEV"), "Bob's picture stopped");
  assert.equal((await tile(page, "bob:DEV")).pictures, 0);
  assert.deepEqual(errors, []);
});

// Headless pages are always shown: the page's visibility is set as the engine sets it for a
// window in the tray, with its event.
const setHidden = (page, on) => page.evaluate((hide) => {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hide ? "hidden" : "visible") });
  Object.defineProperty(document, "hidden", { configurable: true, get: () => hide });
  document.dispatchEvent(new Event("visibilitychange"));
}, on);

test("a hidden page asks for no pictures and draws none; shown again it asks for the one there at once", { timeout: 90_000 }, async () => {
  const { page, fake, errors } = await openCall({ call_picture: () => i420(16, 16, RED, RED) });
  await joined(page);
  const room = fake.named("call_connect")[0].room;
  await fake.emit(page, { room, event: "participant_joined", identity: "bob:DEV" });
  await fake.emit(page, { room, event: "track", identity: "bob:DEV", source: "camera", sid: "TR_b", subscribed: true, muted: false });
  const key = `${room}/bob:DEV/camera`;
  const near = (got, want) => got && got.every((c, i) => Math.abs(c - want[i]) <= 24);
  await until(async () => near(await pixelAt(page, key, 0.5, 0.5), [255, 0, 0]), "Bob's red picture");

  // Hidden while a picture is on its way: that one is not drawn, and none is asked for after it.
  fake.hold("call_picture");
  const before = fake.named("call_picture").length;
  await until(() => fake.named("call_picture").length > before, "an ask on its way");
  await setHidden(page, true);
  await until(() => fake.release("call_picture", i420(16, 16, BLUE, BLUE)), "the held ask answered");
  const asked = fake.named("call_picture").length;
  // Frames go by in the page (the answer's work is done long before) without a new ask.
  await page.evaluate(() => new Promise((resolve) => {
    let frames = 10;
    const next = () => (--frames === 0 ? resolve() : requestAnimationFrame(next));
    requestAnimationFrame(next);
  }));
  assert.equal(fake.named("call_picture").length, asked, "no picture asked for while hidden");
  assert.ok(near(await pixelAt(page, key, 0.5, 0.5), [255, 0, 0]), "the answer that came while hidden is not drawn");

  // Shown: the picture there now is asked for at once and drawn.
  await setHidden(page, false);
  await until(() => fake.named("call_picture").length > asked, "an ask once shown");
  assert.equal(fake.named("call_picture")[asked].fresh, true);
  await until(() => fake.release("call_picture", i420(16, 16, BLUE, BLUE)), "the ask once shown answered");
  await until(async () => near(await pixelAt(page, key, 0.5, 0.5), [0, 0, 255]), "Bob's blue picture once shown");
  assert.deepEqual(errors, []);
});

test("sharing: the picker on windows with thumbnails, the settings' numbers, the share's state", { timeout: 90_000 }, async () => {
  const { page, fake, errors } = await openCall({
    call_share_sources: () => [{ kind: "screen", id: "0", title: "Screen 1" }, { kind: "window", id: "42", title: "Editor" }],
    call_share_thumbnail: () => PNG,
    call_can_share_sound: () => true,
    call_set_screen_share: () => null,
  });
  await joined(page);
  const room = fake.named("call_connect")[0].room;
  await page.click("[data-zorv-call-button=share]");
  await page.waitForSelector(".zorv-share-picker .zorv-share-card img");
  assert.deepEqual(await page.$$eval(".zorv-share-card .zorv-share-title", (els) => els.map((e) => e.textContent)), ["Editor"]);
  assert.deepEqual(fake.named("call_share_thumbnail"), [{ kind: "window", id: "42" }]);
  await page.click(".zorv-share-card[data-source-id='42']");
  await until(() => fake.named("call_set_screen_share").length === 1, "call_set_screen_share");
  assert.deepEqual(fake.named("call_set_screen_share")[0], {
    room, enabled: true, framerate: 30, height: 1080, bitrate: 6_100_000, codec: "h264", audio: true, sourceKind: "window", sourceId: "42", tradeOff: "auto",
  });
  await fake.emit(page, { room, event: "screen_share", enabled: true });
  assert.equal(await page.textContent("[data-zorv-call-button=share]"), "Stop sharing");
  assert.equal(await page.evaluate(() => window.__hostVoice.state().sharing), true);
  // Another program asks to stop sharing through the main page.
  await page.evaluate(() => window.__hostRequest("stop-share"));
  await until(() => fake.named("call_set_screen_share").some((a) => a.enabled === false), "the share stopped");
  assert.deepEqual(errors, []);
});
