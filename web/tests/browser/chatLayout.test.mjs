// The chat at a size people use: a room longer than the window opens at its newest message and
// follows new ones until the person scrolls up; with twenty rooms the list scrolls inside its
// column while the account's links, the new-room button, the room's header and the composer stay
// in the window, down to the smallest window the program allows.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { adaWithRooms, bobSays, fromEnd, settled, startWorld, talkOnServer, until } from "./chatHarness.mjs";
import { outputDir } from "./harness.mjs";

let world;
let page;
let long;
const problems = [];

const say = (room, text) => bobSays(world.hs.state, room, text);

before(async () => {
  world = await startWorld();
  long = talkOnServer(world.hs.state, "Long talk", 20);
  for (let i = 1; i < 20; i++) talkOnServer(world.hs.state, `Room ${String(i).padStart(2, "0")}`, 1);
  page = await adaWithRooms(world, 20, problems);
});
after(() => world?.stop());

// Where the timeline is scrolled to, and whether a message is wholly inside the timeline's box.
const scrollTop = () => page.$eval(".zorv-timeline-scroll", (s) => s.scrollTop);
const shown = (text) => page.$eval(".zorv-timeline-scroll", (s, text) => {
  const message = [...s.querySelectorAll(".zorv-message")].find((m) => m.textContent.includes(text));
  if (!message) return false;
  const [box, view] = [message.getBoundingClientRect(), s.getBoundingClientRect()];
  return box.top >= view.top && box.bottom <= view.bottom;
}, text);

test("a long room opens at its newest message and follows new ones until the person scrolls up", { timeout: 120_000 }, async () => {
  await page.click(`.zorv-room-row[data-room-id="${long.id}"]`);
  await page.waitForSelector(".zorv-message:has-text('Message 20')", { timeout: 20_000 });
  await settled(page);
  assert.ok(await page.$eval(".zorv-timeline-scroll", (s) => s.scrollHeight > s.clientHeight * 1.5), "the room is longer than the window");
  await until(async () => (await fromEnd(page)) < 2, "the timeline at its end");
  assert.equal(await shown("Message 20"), true);
  assert.equal(await shown("Message 1\n"), false);

  // New messages while at the end: the view follows.
  for (const n of [21, 22]) {
    say(long, `Message ${n}`);
    await page.waitForSelector(`.zorv-message:has-text('Message ${n}')`, { timeout: 20_000 });
    await settled(page);
    assert.ok((await fromEnd(page)) < 2, `still at the end after message ${n}`);
    assert.equal(await shown(`Message ${n}`), true);
  }

  // The person scrolls up to read: a new message does not pull the view away.
  const box = await page.locator(".zorv-timeline-scroll").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -250);
  await until(async () => (await fromEnd(page)) > 200, "the timeline scrolled up");
  await settled(page);
  const reading = await scrollTop();
  say(long, "Message 23");
  await page.waitForSelector(".zorv-message:has-text('Message 23')", { timeout: 20_000 });
  await settled(page);
  assert.equal(await scrollTop(), reading);
  assert.equal(await shown("Message 23"), false);

  // Back at the end it follows again.
  await page.$eval(".zorv-timeline-scroll", (s) => s.scrollTo({ top: s.scrollHeight }));
  await until(async () => (await fromEnd(page)) < 2, "the timeline back at its end");
  say(long, "Message 24");
  await page.waitForSelector(".zorv-message:has-text('Message 24')", { timeout: 20_000 });
  await settled(page);
  assert.ok((await fromEnd(page)) < 2);
  assert.deepEqual(problems, []);
});

// Which of the named parts are not wholly inside the window.
const outside = (selectors) => page.evaluate((selectors) => selectors.filter((selector) => {
  const node = document.querySelector(selector);
  if (!node) return true;
  const box = node.getBoundingClientRect();
  return box.width === 0 || box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth;
}), selectors);
const pageScrolls = () => page.evaluate(() => document.scrollingElement.scrollHeight > innerHeight);
const listScrolls = () => page.$eval(".zorv-room-list", (l) => l.scrollHeight > l.clientHeight);
const sidebarParts = ["[data-zorv-settings]", ".zorv-sidebar-footer .zorv-link:not([data-zorv-settings])", "button[aria-label='New room']"];
const roomParts = [".zorv-room-header", ".zorv-composer", ".zorv-composer-input"];

test("with twenty rooms the list scrolls in its column and the controls stay in the window", { timeout: 120_000 }, async () => {
  const sizes = [
    // A common window: the list beside the room.
    { width: 1200, height: 760, name: "1200x760", withRoom: [...sidebarParts, ...roomParts], withoutRoom: sidebarParts },
    // The smallest window: one column, the list or the room.
    { width: 640, height: 480, name: "640x480", withRoom: roomParts, withoutRoom: sidebarParts },
  ];
  for (const size of sizes) {
    await page.setViewportSize({ width: size.width, height: size.height });
    await page.goto(`${world.server.origin}/room/${encodeURIComponent(long.id)}`);
    const newest = long.events.at(-1).content.body.split("\n")[0];
    await page.waitForSelector(`.zorv-message:has-text('${newest}')`, { timeout: 30_000 });
    await settled(page);
    assert.deepEqual(await outside(size.withRoom), [], `${size.name} with a room open`);
    assert.equal(await pageScrolls(), false, `${size.name}: the page itself does not scroll`);
    await page.screenshot({ path: `${outputDir}/room-${size.name}.png` });
    const back = page.locator(".zorv-room-back");
    if (size.width <= 720) {
      // One column: the way back to the list is in the room's header.
      assert.deepEqual(await outside([".zorv-room-back"]), [], `${size.name}: the way back to the list`);
      await back.click();
      await page.waitForFunction(() => document.querySelectorAll(".zorv-room-row").length === 20 && !document.querySelector(".zorv-room"), null, { timeout: 10_000 });
    } else {
      assert.equal(await back.isVisible(), false, `${size.name}: no back control beside the list`);
    }

    await page.goto(`${world.server.origin}/`);
    await page.waitForFunction(() => document.querySelectorAll(".zorv-room-row").length === 20, null, { timeout: 30_000 });
    await settled(page);
    assert.deepEqual(await outside(size.withoutRoom), [], `${size.name} with the list`);
    assert.equal(await pageScrolls(), false, `${size.name}: the page itself does not scroll`);
    assert.equal(await listScrolls(), true, `${size.name}: the list scrolls`);
    await page.screenshot({ path: `${outputDir}/list-${size.name}.png` });
  }
  assert.deepEqual(problems, []);
});

test("the composer goes back to one line after sending, and a search without a match says so", { timeout: 60_000 }, async () => {
  await page.setViewportSize({ width: 1200, height: 760 });
  await page.goto(`${world.server.origin}/room/${encodeURIComponent(long.id)}`);
  const input = page.locator(".zorv-composer-input");
  await input.waitFor({ timeout: 30_000 });
  const height = () => input.evaluate((box) => box.getBoundingClientRect().height);
  const oneLine = await height();
  await input.fill("first\nsecond\nthird");
  assert.ok((await height()) > oneLine * 1.5, "the box grows with its text");
  await input.press("Enter");
  await page.waitForSelector(".zorv-message.zorv-own:has-text('third')", { timeout: 20_000 });
  assert.equal(await input.inputValue(), "");
  assert.equal(await height(), oneLine);

  await page.fill(".zorv-search", "no such room");
  await page.waitForSelector(".zorv-room-list .zorv-empty", { timeout: 10_000 });
  assert.equal(await page.textContent(".zorv-room-list"), "No room matches “no such room”.");
  await page.fill(".zorv-search", "room 1");
  await page.waitForFunction(() => document.querySelectorAll(".zorv-room-row").length === 10 && !document.querySelector(".zorv-room-list .zorv-empty"));
  assert.deepEqual(await page.$$eval(".zorv-room-list .zorv-section", (s) => s.map((n) => n.textContent)), ["Rooms"]);
  assert.deepEqual(problems, []);
});
