// The call as its room shows it, through the stub homeserver (the program's commands stood in
// for): the keychain's notice leaves the room's Call button free; the divider between the call
// and the timeline sizes the call and keeps its place across a reload; the share picker gets the
// whole window and fits a small one; the window closed during the call says so once; a new
// device sees a room's messages from before the call's many membership changes; the divider
// dragged to either end at the smallest, the usual and a large window size leaves the room its
// header, a usable timeline and its whole composer, and the page never scrolls, also after the
// window is made smaller.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { join } from "node:path";
import { CALL_MEMBER, callCommands, fakeDesktop, signIn, startWorld, until, waitForRooms } from "./chatHarness.mjs";
import { outputDir } from "./harness.mjs";

const ADA = "@ada:zorv.test";
const BOB = "@bob:zorv.test";
let world;
before(async () => {
  world = await startWorld();
  world.hs.state.livekit = { url: "ws://127.0.0.1:9/media", key: "test-key", secret: "test-secret-test-secret-test-secret" };
});
after(() => world?.stop());

// A room Ada and Bob are in, made on the server, with Bob's messages.
function roomOnServer(name, messages = []) {
  const { state } = world.hs;
  const member = (user) => ({ membership: "join", displayname: state.users.get(user).displayname });
  const room = state.newRoom();
  state.append(room, ADA, "m.room.create", { creator: ADA, room_version: "10" }, { stateKey: "" });
  state.append(room, ADA, "m.room.member", member(ADA), { stateKey: ADA });
  state.append(room, ADA, "m.room.power_levels", {
    users: { [ADA]: 100 }, users_default: 0, events_default: 0, state_default: 50, events: { [CALL_MEMBER]: 0 },
  }, { stateKey: "" });
  state.append(room, ADA, "m.room.name", { name }, { stateKey: "" });
  state.append(room, BOB, "m.room.member", member(BOB), { stateKey: BOB });
  for (const text of messages) state.append(room, BOB, "m.room.message", { msgtype: "m.text", body: text });
  return room;
}

async function openRoom(page, room) {
  await page.click(`.zorv-room-row[data-room-id="${room.id}"]`, { timeout: 20_000 });
  await page.waitForSelector(`.zorv-room[data-room-id="${room.id}"]`, { timeout: 20_000 });
}

// Whether the element at the centre of what `selector` names is it (or inside it): nothing lies over it.
const freeAtCentre = (page, selector) => page.evaluate((s) => {
  const target = document.querySelector(s);
  if (!target) return `${s} is not there`;
  const box = target.getBoundingClientRect();
  const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
  const rects = [".zorv-notices", "#root", ".zorv-main", ".zorv-call-panel", ".zorv-call-divider", ".zorv-room", ".zorv-room-header"].map((q) => {
    const r = document.querySelector(q)?.getBoundingClientRect();
    return r ? `${q} ${Math.round(r.top)}-${Math.round(r.bottom)}` : `${q} none`;
  });
  return target.contains(hit) ? true : `${hit?.outerHTML.slice(0, 80)} lies over ${s}: ${rects.join(", ")}`;
}, selector);

test("the keychain's notice leaves the Call button free; the divider sizes the call and keeps its place; the share picker fits the window", { timeout: 150_000 }, async () => {
  const { server, hs } = world;
  const room = roomOnServer("Standup", ["Morning"]);
  const context = await world.browser();
  const refuse = () => {
    throw new Error("Couldn't access platform secure storage");
  };
  const held = {};
  const windows = Array.from({ length: 14 }, (_, i) => ({ kind: "window", id: `w${i}`, title: `Window ${i + 1}` }));
  const desktop = await fakeDesktop(context, {
    ...callCommands(held, {
      call_share_sources: () => [...windows, { kind: "screen", id: "0", title: "Screen 1" }],
      call_can_share_sound: () => true,
    }),
    session_secret_get: refuse,
    session_secret_set: refuse,
    session_secret_delete: refuse,
    "plugin:notification|notify": () => null,
  });
  const page = await context.newPage();
  await page.setViewportSize({ width: 640, height: 480 });
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await signIn(page, server.origin, hs.origin, "ada", "pw-ada");
  await waitForRooms(page);
  await page.waitForSelector(".zorv-store-notice", { timeout: 20_000 });
  await openRoom(page, room);
  // The notice stays, and the room's header with its Call button is below it, free to click.
  for (const size of [{ width: 640, height: 480 }, { width: 1200, height: 760 }]) {
    await page.setViewportSize(size);
    assert.equal(await freeAtCentre(page, "[data-zorv-call]"), true, `${size.width}×${size.height}`);
    assert.equal(await freeAtCentre(page, ".zorv-store-notice button"), true);
  }
  await page.screenshot({ path: join(outputDir, "store-notice-1200x760.png") });

  // The call: at least half of the room's height at first.
  const deviceId = [...hs.state.tokens.values()].find((t) => t.userId === ADA).deviceId;
  held.connect = () => `${ADA}:${deviceId}`;
  await page.click("[data-zorv-call]");
  const call = page.frameLocator("iframe.zorv-call-frame");
  await call.locator(".zorv-call-tile.zorv-local").waitFor({ timeout: 20_000 });
  const heights = () => page.evaluate(() => ({
    panel: document.querySelector(".zorv-call-panel").getBoundingClientRect().height,
    column: document.querySelector(".zorv-main").getBoundingClientRect().height,
    timeline: document.querySelector(".zorv-timeline-scroll").getBoundingClientRect().height,
  }));
  const first = await heights();
  assert.ok(first.panel >= first.column / 2, JSON.stringify(first));
  assert.ok(first.timeline > 0, "the timeline still shows");

  // Dragged up, the call gets smaller; the place is kept across a reload.
  const divider = await page.locator(".zorv-call-divider").boundingBox();
  await page.mouse.move(divider.x + divider.width / 2, divider.y + divider.height / 2);
  await page.mouse.down();
  await page.mouse.move(divider.x + divider.width / 2, divider.y - 120, { steps: 6 });
  await page.mouse.up();
  const dragged = await heights();
  assert.ok(Math.abs(first.panel - 120 - dragged.panel) < 12, `${first.panel} → ${dragged.panel}`);
  const kept = Number(await page.evaluate(() => localStorage.getItem("zorv-call-share")));
  assert.ok(Math.abs(kept - dragged.panel / dragged.column) < 0.02, `kept ${kept}`);
  // The session lives in this page's memory only: the reloaded page signs in again.
  await signIn(page, server.origin, hs.origin, "ada", "pw-ada");
  await waitForRooms(page);
  await openRoom(page, room);
  await page.click("[data-zorv-call]");
  await page.frameLocator("iframe.zorv-call-frame").locator(".zorv-call-tile.zorv-local").waitFor({ timeout: 20_000 });
  const again = await heights();
  assert.ok(Math.abs(again.panel - dragged.panel) < 3, `${dragged.panel} → ${again.panel} after the reload`);
  for (const [width, height] of [[640, 480], [1200, 760], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    assert.equal(await freeAtCentre(page, ".zorv-call-divider"), true, `the divider at ${width}×${height}`);
    await page.screenshot({ path: join(outputDir, `room-call-${width}x${height}.png`) });
  }

  // The share picker takes the whole window, small as it is: thumbnails scroll, the sound switch
  // and Cancel are in view.
  await page.setViewportSize({ width: 640, height: 480 });
  await page.frameLocator("iframe.zorv-call-frame").locator("[data-zorv-call-button=share]").click();
  const frame = page.frame({ url: /call\.html/ });
  await frame.waitForSelector(".zorv-share-picker .zorv-share-card", { timeout: 20_000 });
  const frameBox = await page.locator("iframe.zorv-call-frame").boundingBox();
  assert.deepEqual([frameBox.x, frameBox.y, frameBox.width, frameBox.height], [0, 0, 640, 480], "the frame covers the window while the picker shows");
  const fits = await frame.evaluate(() => {
    const inView = (el) => {
      const b = el.getBoundingClientRect();
      const hit = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
      return b.top >= 0 && b.left >= 0 && b.bottom <= innerHeight && b.right <= innerWidth && el.contains(hit);
    };
    const dialog = document.querySelector(".zorv-share-picker");
    const grid = dialog.querySelector(".zorv-share-grid");
    return {
      dialog: inView(dialog.querySelector(".zorv-dialog-title")) && dialog.getBoundingClientRect().bottom <= innerHeight,
      sound: inView(dialog.querySelector(".zorv-check input")),
      cancel: inView([...dialog.querySelectorAll("button")].find((b) => b.textContent === "Cancel")),
      gridScrolls: grid.scrollHeight > grid.clientHeight,
      // One scroll bar at most: the dialog itself does not scroll.
      dialogScrolls: dialog.scrollHeight > dialog.clientHeight + 1,
    };
  });
  assert.deepEqual(fits, { dialog: true, sound: true, cancel: true, gridScrolls: true, dialogScrolls: false });
  await page.screenshot({ path: join(outputDir, "share-picker-640x480.png") });
  await frame.click(".zorv-share-picker button:has-text('Cancel')");
  await frame.waitForSelector(".zorv-share-picker", { state: "detached" });
  const back = await page.locator("iframe.zorv-call-frame").boundingBox();
  assert.ok(back.y > 0 && back.height < 480, "the frame is back in its panel");

  // The window closed while in the call: one desktop notice, for the call's room.
  const notices = () => desktop.named("plugin:notification|notify").map((a) => a.options);
  await desktop.emit(page, "zorv://closed-in-call", null);
  await until(() => notices().length === 1, "the notice");
  assert.deepEqual(notices()[0], { title: "Zorv is still in the call in Standup", body: "Click to bring the window back.", extra: { roomId: room.id } });
  await desktop.emit(page, "zorv://closed-in-call", null);
  await page.evaluate(() => new Promise((done) => setTimeout(done, 200)));
  assert.equal(notices().length, 1, "told once per call");
  assert.deepEqual(problems, []);
});

test("a new device sees the messages from before a call's many membership changes", { timeout: 120_000 }, async () => {
  const { server, hs } = world;
  const room = roomOnServer("Retro", ["What went well", "What did not"]);
  // A long call: its memberships changed far more often than the first sync carries events.
  for (let i = 0; i < 40; i += 1)
    hs.state.append(room, BOB, CALL_MEMBER, i % 2 ? {} : { application: "m.call", call_id: "", device_id: "BOBDEV", expires: 14_400_000 }, { stateKey: `_${BOB}_BOBDEV` });
  const page = await (await world.browser()).newPage();
  await signIn(page, server.origin, hs.origin, "ada", "pw-ada");
  await waitForRooms(page);
  await openRoom(page, room);
  await page.waitForSelector(".zorv-message:has-text('What did not')", { timeout: 20_000 });
  assert.equal(await page.locator(".zorv-message:has-text('What went well')").count(), 1);
});

// How the room shows beside its call: whether the composer is whole, in the window and not
// covered, whether the page (or its body) scrolls, and the heights of the parts.
const layout = (page) => page.evaluate(() => {
  const box = (q) => document.querySelector(q).getBoundingClientRect();
  const composer = box(".zorv-composer");
  const input = document.querySelector(".zorv-composer-input");
  const inputBox = input.getBoundingClientRect();
  const hit = document.elementFromPoint(inputBox.x + inputBox.width / 2, inputBox.y + inputBox.height / 2);
  const root = document.scrollingElement;
  return {
    composerWhole: composer.top >= 0 && composer.bottom <= innerHeight + 0.5 && input.contains(hit),
    headerShown: box(".zorv-room-header").top >= 0,
    pageScrolls: root.scrollHeight > root.clientHeight || document.body.scrollHeight > document.body.clientHeight,
    timeline: Math.round(box(".zorv-timeline-scroll").height),
    panel: Math.round(box(".zorv-call-panel").height),
    column: Math.round(box(".zorv-main").height),
    divider: Math.round(box(".zorv-call-divider").bottom),
  };
});

async function dragDividerTo(page, y) {
  const divider = await page.locator(".zorv-call-divider").boundingBox();
  const x = divider.x + divider.width / 2;
  await page.mouse.move(x, divider.y + divider.height / 2);
  await page.mouse.down();
  await page.mouse.move(x, y, { steps: 8 });
  await page.mouse.up();
}

// What the room must keep whatever the call's size.
function assertRoomWhole(seen, where) {
  const text = `${where}: ${JSON.stringify(seen)}`;
  assert.equal(seen.composerWhole, true, `the composer is whole and in view at ${text}`);
  assert.equal(seen.headerShown, true, `the room's header shows at ${text}`);
  assert.equal(seen.pageScrolls, false, `the page does not scroll at ${text}`);
  assert.ok(seen.timeline >= 60, `the timeline keeps a usable height at ${text}`);
}

test("the call's divider at either end leaves the room whole at every window size, and a smaller window gives it back", { timeout: 150_000 }, async () => {
  const { server, hs } = world;
  const room = roomOnServer("Planning", Array.from({ length: 30 }, (_, i) => `Point ${i + 1}`));
  const context = await world.browser();
  const held = {};
  await fakeDesktop(context, callCommands(held, { "plugin:notification|notify": () => null }));
  const page = await context.newPage();
  await page.setViewportSize({ width: 1200, height: 760 });
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await signIn(page, server.origin, hs.origin, "ada", "pw-ada");
  await waitForRooms(page);
  await page.click(`.zorv-room-row[data-room-id="${room.id}"]`, { timeout: 20_000 });
  await page.waitForSelector(`.zorv-room[data-room-id="${room.id}"] .zorv-message`, { timeout: 20_000 });
  const deviceId = [...hs.state.tokens.values()].find((t) => t.userId === ADA).deviceId;
  held.connect = () => `${ADA}:${deviceId}`;
  await page.click("[data-zorv-call]");
  await page.frameLocator("iframe.zorv-call-frame").locator(".zorv-call-tile.zorv-local").waitFor({ timeout: 20_000 });

  for (const [width, height] of [[640, 480], [1200, 760], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    // Down to the window's bottom: the call gets all the room can spare.
    await dragDividerTo(page, height - 1);
    const low = await layout(page);
    assertRoomWhole(low, `${width}×${height}, dragged down`);
    const kept = Number(await page.evaluate(() => localStorage.getItem("zorv-call-share")));
    assert.ok(Math.abs(kept - low.panel / low.column) < 0.02, `the share kept is the one shown: ${kept} at ${JSON.stringify(low)}`);
    await page.screenshot({ path: join(outputDir, `divider-down-${width}x${height}.png`) });
    // Up to the top: the call keeps its bar and some picture.
    await dragDividerTo(page, 0);
    const high = await layout(page);
    assertRoomWhole(high, `${width}×${height}, dragged up`);
    assert.ok(high.panel >= Math.min(160, high.column * 0.35) - 1 && high.panel < low.panel, `the call keeps its least height: ${JSON.stringify(high)}`);
    await page.screenshot({ path: join(outputDir, `divider-up-${width}x${height}.png`) });
  }

  // A large call in a large window, then the window made small: the room is whole again, and
  // the call shows what it leaves.
  await dragDividerTo(page, 1079);
  const large = await layout(page);
  assertRoomWhole(large, "1920×1080 before the window shrinks");
  for (const [width, height] of [[1200, 760], [640, 480]]) {
    await page.setViewportSize({ width, height });
    const shrunk = await layout(page);
    assertRoomWhole(shrunk, `${width}×${height} after a large call`);
    assert.ok(shrunk.divider <= height, `the divider is in the window: ${JSON.stringify(shrunk)}`);
    await page.screenshot({ path: join(outputDir, `divider-shrunk-${width}x${height}.png`) });
  }
  assert.deepEqual(problems, []);
});
