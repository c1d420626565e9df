// The call page's controls in headless Chromium with a fake program and a fake host: device
// errors and empty answers, a picture in a window of its own, push-to-talk and the settings,
// others' sound on their tiles, the share's bitrates and the tiles' grid.
import assert from "node:assert/strict";
import { test } from "node:test";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { i420 } from "./callHarness.mjs";
import { BLUE, PNG, RED, joined, tile, useCallPages } from "./callPageWorld.mjs";
import { outputDir, until } from "./harness.mjs";

const { openCall } = useCallPages();

test("device errors are shown by their names; null answers read as empty, never a crash", { timeout: 90_000 }, async () => {
  let cameraError = "";
  const { page, fake, errors } = await openCall({
    call_set_camera: () => {
      throw new Error(cameraError);
    },
    call_share_sources: () => null,
    call_can_share_sound: () => null,
    call_microphone_level: () => null,
    call_stats: () => null,
    call_audio_devices: () => null,
    call_cameras: () => null,
  });
  await joined(page);
  const messages = [
    ["camera: NotFoundError: no device", "No camera was found."],
    ["NotAllowedError: the user said no", "Zorv may not use the camera."],
    ["could not open /dev/video0: NotReadableError", "The camera is in use by another program."],
  ];
  for (const [text, shown] of messages) {
    cameraError = text;
    await page.click("[data-zorv-call-button=camera]");
    await page.waitForSelector(`.zorv-call-error:has-text("${shown}")`);
  }
  await page.click("[data-zorv-call-button=share]");
  await page.waitForSelector(".zorv-share-picker :text('Nothing to share here.')");
  await page.click(".zorv-share-picker button:has-text('Cancel')");
  await page.click("[data-zorv-call-button=settings]");
  await page.waitForSelector(".zorv-call-settings[open]");
  await until(() => fake.named("call_stats").length >= 2 && fake.named("call_microphone_level").length >= 2, "the panel's readings");
  assert.equal(await page.$eval(".zorv-call-meter", (m) => m.value), 0);
  assert.equal(await page.textContent(".zorv-call-stats"), "");
  assert.deepEqual(await page.$$eval("[data-setting=microphone] option", (o) => o.map((x) => x.textContent)), ["Default"]);
  assert.deepEqual(errors, []);
});

test("a picture in a window of its own, filling the window and the call's own window", { timeout: 90_000 }, async () => {
  const { page, fake, errors } = await openCall({
    call_picture: () => i420(16, 16, RED, RED),
    call_watch: () => null,
    call_arrange: () => null,
    call_unwatch: () => null,
    fill_screen: () => null,
    call_window: (args) => [args.onTop ?? true, args.fullscreen ?? false],
  });
  await joined(page);
  const room = fake.named("call_connect")[0].room;
  await fake.emit(page, { room, event: "participant_joined", identity: "bob:DEV" });
  await fake.emit(page, { room, event: "track", identity: "bob:DEV", source: "camera", sid: "TR_c", subscribed: true, muted: false });
  await page.waitForSelector(".zorv-call-picture-holder canvas");
  await page.hover(".zorv-call-picture-holder");
  await page.click(".zorv-call-picture-actions button:has-text('Pop out')");
  await page.waitForSelector(".zorv-call-outside:has-text('Shown in a window of its own.')");
  const place = { room, identity: "bob:DEV", source: "camera" };
  assert.deepEqual(fake.named("call_watch"), [{ ...place, title: "Bob · Standup" }]);
  assert.equal((await tile(page, "bob:DEV")).pictures, 0, "no picture loop while it is shown outside");
  await page.click(".zorv-call-outside button:has-text('Mini player')");
  await page.click(".zorv-call-outside button:has-text('Full screen')");
  await until(() => fake.named("call_arrange").length === 2, "two arrangements");
  assert.deepEqual(fake.named("call_arrange").map((a) => a.arrangement), ["mini", "fullscreen"]);
  // The program closed the window: the picture is back in the page. The program names the place
  // only, not the room.
  await fake.emit(page, { event: "picture_closed", key: `${room}/bob:DEV/camera` });
  await page.waitForSelector(".zorv-call-picture-holder canvas");
  assert.equal(await page.isVisible(".zorv-call-outside"), false);
  await page.hover(".zorv-call-picture-holder");
  await page.click(".zorv-call-picture-actions button:has-text('Pop out')");
  await page.click(".zorv-call-outside button:has-text('Bring it back')");
  await page.waitForSelector(".zorv-call-picture-holder canvas");
  assert.deepEqual(fake.named("call_unwatch"), [place]);

  // Filling the main window; Escape ends it.
  await page.click("[data-zorv-call-button=fill]");
  await until(() => fake.named("fill_screen").length === 1, "fill_screen");
  assert.equal(await page.getAttribute(".zorv-call", "data-filling"), "");
  await page.keyboard.press("Escape");
  await until(() => fake.named("fill_screen").length === 2, "fill_screen off");
  assert.deepEqual(fake.named("fill_screen"), [{ full: true }, { full: false }]);

  // The call's own window, "Keep on top" and back.
  const popupOpened = page.waitForEvent("popup");
  await page.click("[data-zorv-call-button=window]");
  const popup = await popupOpened;
  await popup.waitForSelector(".zorv-call-window-bar button:has-text('Keep on top')");
  assert.equal(await page.$(".zorv-call"), null, "the call moved into its window");
  await popup.click("button:has-text('Keep on top')");
  await until(() => fake.named("call_window").length === 2, "call_window twice");
  assert.deepEqual(fake.named("call_window"), [{}, { onTop: false }]);
  // A picture popped out from the call's own window keeps one note there through a redraw, and
  // the note goes when the picture comes back.
  await popup.hover(".zorv-call-picture-holder");
  await popup.click(".zorv-call-picture-actions button:has-text('Pop out')");
  await popup.waitForSelector(".zorv-call-outside:has-text('Shown in a window of its own.')");
  await fake.emit(page, { room, event: "speaking", identities: ["bob:DEV"] });
  await popup.waitForSelector(".zorv-call-tile.zorv-speaking");
  assert.equal(await popup.locator(".zorv-call-outside").count(), 1, "one note after a redraw");
  await popup.click(".zorv-call-outside button:has-text('Bring it back')");
  await popup.waitForSelector(".zorv-call-picture-holder canvas");
  assert.equal(await popup.locator(".zorv-call-outside").count(), 0, "the note went with the picture's return");
  await popup.click("button:has-text('Back to the main window')");
  await page.waitForSelector(".zorv-call .zorv-call-tile");
  assert.deepEqual((await fake.hostLog(page)).filter(([k]) => k !== "joined"), [["fill", true], ["fill", false], ["openWindow"], ["closeWindow"]]);

  await page.click("[data-zorv-call-button=leave]");
  await until(() => fake.named("call_disconnect").length === 1, "call_disconnect");
  assert.deepEqual(fake.named("call_disconnect"), [{ room }]);
  assert.deepEqual(errors, []);
});

test("push-to-talk opens the microphone only while the talk key is held; settings reach the program", { timeout: 90_000 }, async () => {
  // Push-to-talk is set before the page first starts: set by a reload after it had joined, the
  // first page's own microphone state could reach the record before the reloaded one's.
  const { page, fake, errors } = await openCall({
    call_set_speakers: () => null,
    call_switch_microphone: () => null,
    call_set_camera: () => null,
    call_audio_devices: () => ({ inputs: ["Headset", "Webcam mic"], outputs: ["Headphones"] }),
    call_cameras: () => ["Test camera", "USB camera"],
    call_microphone_level: () => 0.5,
    call_stats: () => ({ rttMs: 12.4, protocol: "udp", relayed: false, participants: [{ identity: "bob:DEV", bytes: 1200 }], videos: [] }),
  }, undefined, { init: () => localStorage.setItem("zorv-call-push-to-talk", "true") });
  await joined(page);
  const microphone = () => fake.named("call_set_microphone").map((a) => a.enabled);
  await until(() => microphone().length === 1, "the first microphone state");
  assert.deepEqual(microphone(), [false], "closed until the key is held");
  // The shell's global talk key, through the main page.
  await page.evaluate(() => window.__hostRequest("talk-down"));
  await until(() => microphone().length === 2, "talk down");
  await page.evaluate(() => window.__hostRequest("talk-up"));
  await until(() => microphone().length === 3, "talk up");
  // The page's own key events, released when the window loses the focus.
  await page.keyboard.down("Backquote");
  await until(() => microphone().length === 4, "the page's key down");
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await until(() => microphone().length === 5, "released on blur");
  assert.deepEqual(microphone(), [false, true, false, true, false]);
  await page.keyboard.up("Backquote");

  // The settings panel: devices from the program, the meter and the statistics, changes sent on.
  await page.click("[data-zorv-call-button=camera]");
  await until(() => fake.named("call_set_camera").length === 1, "the camera on");
  // As the program does once the camera is published: the button follows the room's publication.
  const room = fake.named("call_connect").at(-1).room;
  await fake.emit(page, { event: "camera", room, enabled: true });
  await until(async () => (await page.textContent("[data-zorv-call-button=camera]")) === "Stop camera", "the camera shown on");
  await page.click("[data-zorv-call-button=settings]");
  await page.waitForSelector(".zorv-call-settings[open]");
  assert.deepEqual(await page.$$eval("[data-setting=microphone] option", (o) => o.map((x) => x.textContent)), ["Default", "Headset", "Webcam mic"]);
  await until(async () => (await page.textContent(".zorv-call-stats")) === "round trip 12 ms · udp · receiving sound", "the statistics line");
  assert.equal(await page.$eval(".zorv-call-meter", (m) => m.value), 0.5);
  await page.selectOption("[data-setting=speakers]", "Headphones");
  await until(() => fake.named("call_set_speakers").length === 1, "call_set_speakers");
  assert.deepEqual(fake.named("call_set_speakers"), [{ device: "Headphones" }]);
  await page.selectOption("[data-setting=camera]", "USB camera");
  await until(() => fake.named("call_set_camera").length === 3, "the camera off and on again");
  assert.deepEqual(fake.named("call_set_camera").slice(1).map((a) => [a.enabled, a.device]), [[false, null], [true, "USB camera"]]);
  assert.deepEqual(fake.named("call_set_camera")[2], { room, enabled: true, framerate: 30, height: 720, bitrate: 1_700_000, codec: "vp8", device: "USB camera" });
  assert.equal(await page.evaluate(() => localStorage.getItem("zorv-call-camera")), '"USB camera"');
  assert.deepEqual(errors, []);
});

test("others' sound on their tiles: kept volumes and mutes; deafening silences all, undeafening brings the kept volumes back", { timeout: 90_000 }, async () => {
  const { page, fake, errors } = await openCall();
  await page.evaluate(() => localStorage.setItem("zorv-call-volume-bob:DEV", JSON.stringify({ volume: 0.5, muted: false })));
  await page.reload();
  await joined(page);
  const room = fake.named("call_connect").at(-1).room;
  fake.calls.length = 0;
  for (const identity of ["bob:DEV", "carol:DEV"]) await fake.emit(page, { room, event: "participant_joined", identity });
  // The last volume the program was told, by participant, of the voice and of the shared sound.
  const heard = () => {
    const out = {};
    for (const { identity, volume, share } of fake.named("call_set_volume")) out[`${identity} ${share ? "share" : "voice"}`] = volume;
    return out;
  };
  const hears = (want, what) => until(() => Object.entries(want).every(([k, v]) => heard()[k] === v), what);
  await hears({ "bob:DEV voice": 0.5, "bob:DEV share": 1, "carol:DEV voice": 1, "carol:DEV share": 1 }, "every newcomer's volumes");
  const bob = ".zorv-call-tile[data-identity='bob:DEV']";
  const carol = ".zorv-call-tile[data-identity='carol:DEV']";
  assert.equal(await page.$eval(`${bob} [data-sound=voice]`, (r) => r.value), "0.5");
  assert.equal(await page.$(".zorv-call-tile[data-identity='ada:DEV'] .zorv-call-sound"), null, "no volume of one's own");
  assert.equal(await page.isVisible(`${bob} [data-sound=share]`), false, "no shared sound yet");

  await page.hover(carol);
  await page.fill(`${carol} [data-sound=voice]`, "1.5");
  await hears({ "carol:DEV voice": 1.5 }, "Carol louder");
  await page.hover(bob);
  await page.click(`${bob} [data-sound=mute]`);
  await hears({ "bob:DEV voice": 0, "bob:DEV share": 0 }, "Bob muted");
  assert.equal(await page.textContent(`${bob} [data-sound=mute]`), "Unmute");
  await fake.emit(page, { room, event: "track", identity: "bob:DEV", source: "screen_share_audio", sid: "TR_s", subscribed: true, muted: false });
  assert.equal(await page.isVisible(`${bob} [data-sound=share]`), true);
  await page.fill(`${bob} [data-sound=share]`, "0.25");
  const kept = await page.evaluate(() => ["bob:DEV", "carol:DEV"].flatMap((id) => [`volume-${id}`, `share-volume-${id}`].map((k) => JSON.parse(localStorage.getItem(`zorv-call-${k}`) ?? "null"))));
  assert.deepEqual(kept, [{ volume: 0.5, muted: true }, { volume: 0.25, muted: false }, { volume: 1.5, muted: false }, null]);

  await page.evaluate(() => window.__hostVoice.toggleDeafened());
  await hears({ "bob:DEV voice": 0, "bob:DEV share": 0, "carol:DEV voice": 0, "carol:DEV share": 0 }, "nobody heard while deafened");
  await page.evaluate(() => window.__hostVoice.toggleDeafened());
  await hears({ "carol:DEV voice": 1.5, "carol:DEV share": 1 }, "Carol's kept volume back");
  assert.deepEqual([heard()["bob:DEV voice"], heard()["bob:DEV share"]], [0, 0], "Bob stays muted");
  await page.click(`${bob} [data-sound=mute]`);
  await hears({ "bob:DEV voice": 0.5, "bob:DEV share": 0.25 }, "Bob's kept volumes back");
  assert.deepEqual(errors, []);
});

test("a share goes out with the bitrate of the settings' height, frame rate and quality; stopping names 15/1080/3000000", { timeout: 90_000 }, async () => {
  const { page, fake, errors } = await openCall({
    call_share_sources: () => [{ kind: "screen", id: "0", title: "Screen 1" }],
    call_share_thumbnail: () => PNG,
    call_can_share_sound: () => false,
    call_set_screen_share: () => null,
    call_audio_devices: () => ({ inputs: [], outputs: [] }),
    call_cameras: () => [],
    call_microphone_level: () => 0,
    call_stats: () => null,
  });
  await joined(page);
  const room = fake.named("call_connect")[0].room;
  // The unit tests' table, less the heights the settings do not offer.
  const table = JSON.parse(readFileSync(new URL("../unit/shareBitrates.json", import.meta.url), "utf8")).filter(([height]) => height > 0);
  assert.equal(table.length, 8);
  const shares = () => fake.named("call_set_screen_share");
  for (const [height, framerate, quality, bitrate] of table) {
    await page.click("[data-zorv-call-button=settings]");
    await page.selectOption("[data-setting=share-height]", String(height));
    await page.selectOption("[data-setting=share-framerate]", String(framerate));
    await page.selectOption("[data-setting=share-quality]", quality);
    await page.click(".zorv-call-settings button:has-text('Done')");
    const before = shares().length;
    await page.click("[data-zorv-call-button=share]");
    await page.click(".zorv-share-card[data-source-id='0']");
    await until(() => shares().length === before + 1, `the share at ${height}/${framerate}/${quality}`);
    const sent = shares().at(-1);
    assert.deepEqual([height, framerate, quality, sent.enabled, sent.height, sent.framerate, sent.bitrate], [height, framerate, quality, true, height, framerate, bitrate]);
    await fake.emit(page, { room, event: "screen_share", enabled: true });
    await page.click("[data-zorv-call-button=share]");
    await until(() => shares().length === before + 2, "the share stopped");
    assert.deepEqual(shares().at(-1), { room, enabled: false, framerate: 15, height: 1080, bitrate: 3_000_000, codec: "vp8", audio: false, sourceKind: "screen", sourceId: "", tradeOff: "auto" });
    await fake.emit(page, { room, event: "screen_share", enabled: false });
    await until(async () => (await page.textContent("[data-zorv-call-button=share]")) === "Share", "the Share button again");
  }
  assert.deepEqual(errors, []);
});

// Six people in a call, one of them sharing a screen, at three window sizes: the tiles lie inside
// the call's view without overlapping, the shared screen is the largest. Screenshots of one,
// three and six people, with and without the share, are saved.
test("the tiles fill the call's view in a grid; a shared screen gets the large tile", { timeout: 150_000 }, async () => {
  const colours = { camera: [BLUE, BLUE], screen_share: [RED, BLUE] };
  const { page, fake, errors } = await openCall({ call_picture: ({ source }) => i420(64, 36, ...(colours[source] ?? [RED, RED])) });
  await joined(page);
  const room = fake.named("call_connect")[0].room;
  const send = (payload) => fake.emit(page, { room, ...payload });
  const others = ["bob:DEV", "carol:DEV", "dave:DEV", "erin:DEV", "frank:DEV"];
  const layout = () => page.evaluate(() => {
    const view = document.querySelector(".zorv-call-tiles").getBoundingClientRect();
    const tiles = [...document.querySelectorAll(".zorv-call-tile")].map((t) => {
      const b = t.getBoundingClientRect();
      return { name: t.querySelector(".zorv-call-name-text").textContent, share: t.hasAttribute("data-share"), x: b.x, y: b.y, right: b.right, bottom: b.bottom, area: b.width * b.height };
    });
    return { view: { x: view.x, y: view.y, right: view.right, bottom: view.bottom }, tiles };
  });
  const check = ({ view, tiles }, what) => {
    for (const t of tiles) {
      assert.ok(t.x >= view.x - 0.5 && t.y >= view.y - 0.5 && t.right <= view.right + 0.5 && t.bottom <= view.bottom + 0.5, `${what}: ${t.name} inside the view`);
      assert.ok(t.area >= 60 * 34, `${what}: ${t.name} big enough to see (${t.area})`);
    }
    for (const [i, a] of tiles.entries())
      for (const b of tiles.slice(i + 1))
        assert.ok(a.right <= b.x + 0.5 || b.right <= a.x + 0.5 || a.bottom <= b.y + 0.5 || b.bottom <= a.y + 0.5, `${what}: ${a.name} and ${b.name} overlap`);
  };
  const sizes = [[640, 480], [1200, 760], [1920, 1080]];
  const shoot = async (people, shared) => {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const what = `${people} people${shared ? " and a share" : ""} at ${width}×${height}`;
      const seen = await layout();
      assert.equal(seen.tiles.length, people + (shared ? 1 : 0), what);
      check(seen, what);
      if (shared) {
        const share = seen.tiles.find((t) => t.share);
        assert.equal(share.name, "Bob's screen");
        assert.ok(seen.tiles.every((t) => t === share || t.area < share.area), `${what}: the share is the largest tile`);
      }
      await page.screenshot({ path: join(outputDir, `call-${people}-people${shared ? "-share" : ""}-${width}x${height}.png`) });
    }
  };
  await send({ event: "camera", enabled: true });
  await shoot(1, false);
  for (const [i, identity] of others.entries()) {
    await send({ event: "participant_joined", identity });
    await send({ event: "track", identity, source: "microphone", sid: `TR_m${i}`, subscribed: true, muted: false });
    if (i % 2 === 0) await send({ event: "track", identity, source: "camera", sid: `TR_c${i}`, subscribed: true, muted: false });
    if (i === 1) {
      await send({ event: "speaking", identities: ["carol:DEV"] });
      await shoot(3, false);
      await send({ event: "track", identity: "bob:DEV", source: "screen_share", sid: "TR_s", subscribed: true, muted: false });
      await page.waitForSelector(".zorv-call-tile[data-share] canvas");
      await shoot(3, true);
      await send({ event: "track", identity: "bob:DEV", source: "screen_share", sid: "TR_s", subscribed: false, muted: false });
      await page.waitForSelector(".zorv-call-tile[data-share]", { state: "detached" });
    }
  }
  await shoot(6, false);
  await send({ event: "track", identity: "bob:DEV", source: "screen_share", sid: "TR_s2", subscribed: true, muted: false });
  await page.waitForSelector(".zorv-call-tile[data-share] canvas");
  await shoot(6, true);
  // The share's picture goes with its tile; Bob's own tile stays.
  await send({ event: "track", identity: "bob:DEV", source: "screen_share", sid: "TR_s2", subscribed: false, muted: false });
  await until(() => fake.named("call_picture_stop").some((a) => a.source === "screen_share"), "the share's picture stopped");
  assert.equal((await layout()).tiles.length, 6);
  assert.deepEqual(errors, []);
});

test("the fill button says what a click does now: fill the window, or bring the call back to its room", { timeout: 90_000 }, async () => {
  const { page, fake, errors } = await openCall({ fill_screen: () => null });
  await joined(page);
  const fill = () => page.$eval("[data-zorv-call-button=fill]", (b) => ({ label: b.textContent, title: b.title, pressed: b.getAttribute("aria-pressed") }));
  const toFill = { label: "Fill the window", title: "Let the call fill the whole window", pressed: "false" };
  const toRoom = { label: "Back to the room", title: "Show the call in its room again (Escape)", pressed: "true" };
  assert.deepEqual(await fill(), toFill);
  // Ended by the button itself, then by Escape: each time the button follows.
  for (const [end, ends] of [["the button", () => page.click("[data-zorv-call-button=fill]")], ["Escape", () => page.keyboard.press("Escape")]]) {
    const before = fake.named("fill_screen").length;
    await page.click("[data-zorv-call-button=fill]");
    await until(() => fake.named("fill_screen").length === before + 1, "fill_screen");
    assert.equal(await page.getAttribute(".zorv-call", "data-filling"), "");
    assert.deepEqual(await fill(), toRoom, `filling, before ${end}`);
    await ends();
    await until(() => fake.named("fill_screen").length === before + 2, "fill_screen off");
    assert.equal(await page.getAttribute(".zorv-call", "data-filling"), null);
    assert.deepEqual(await fill(), toFill, `after ${end}`);
  }
  assert.deepEqual(fake.named("fill_screen"), [{ full: true }, { full: false }, { full: true }, { full: false }]);
  assert.deepEqual(errors, []);
});
