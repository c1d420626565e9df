// Coming back to rooms: a room with unread messages opens at the first of them, under a "New
// messages" line that stays while the room is open; a read room opens at its newest message; in a
// room that turned encryption on, messages in the clear from then on are marked; an invitation
// shows the whole room name and who invited, with its answers below.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { adaWithRooms, bobSays, fromEnd, readUpTo, settled, startWorld, talkOnServer, until } from "./chatHarness.mjs";
import { outputDir } from "./harness.mjs";

let world;
let page;
const problems = [];
const ada = "@ada:zorv.test";
const bob = "@bob:zorv.test";
const rooms = {};

const say = (room, text) => bobSays(world.hs.state, room, text);

before(async () => {
  world = await startWorld();
  const { state } = world.hs;
  // The first sync brings the newest 20 events: messages 11 to 30, of which 15 to 30 are unread,
  // more than the window holds.
  rooms.long = talkOnServer(state, "Catching up", 30, 14);
  // One unread message, which fits below the line with the end in view.
  rooms.short = talkOnServer(state, "Short news", 6, 5);
  rooms.read = talkOnServer(state, "All read", 25);
  // A room that turned encryption on after its first message.
  rooms.turned = talkOnServer(state, "Turned encrypted", 1);
  state.append(rooms.turned, bob, "m.room.encryption", { algorithm: "m.megolm.v1.aes-sha2" }, { stateKey: "" });
  readUpTo(state, rooms.turned, ada, bobSays(state, rooms.turned, "Message 2"));
  page = await adaWithRooms(world, 4, problems);
});
after(() => world?.stop());

const scrollTop = () => page.$eval(".zorv-timeline-scroll", (s) => s.scrollTop);
// Where the unread line (or Bob's message number n) is inside the timeline's box: its top from
// the box's top, and whether it is wholly inside.
const place = (n) => page.$eval(".zorv-timeline-scroll", (s, n) => {
  const node = n === "line" ? s.querySelector("[data-zorv-unread-marker]")
    : [...s.querySelectorAll(".zorv-message")].find((m) => m.querySelector(".zorv-body")?.textContent.split("\n")[0] === `Message ${n}`);
  if (!node) return null;
  const [box, view] = [node.getBoundingClientRect(), s.getBoundingClientRect()];
  return { top: box.top - view.top, inside: box.top >= view.top && box.bottom <= view.bottom, height: view.height };
}, n);
const arrived = (n) => until(async () => (await place(n)) !== null, `message ${n}`);
// The markers, and what the timelines hold child by child at that same moment, for a failure to
// show. Read in one evaluation: `$$eval` finds the nodes in one call to the page and reads them
// in a second, and a redraw in between (a receipt, a message) left a marker taken out of the
// timeline, with nothing after it.
const markersSeen = () => page.evaluate(() => ({
  markers: [...document.querySelectorAll("[data-zorv-unread-marker]")].map((n) => ({ text: n.textContent, label: n.getAttribute("aria-label"), next: n.nextElementSibling?.querySelector(".zorv-body")?.textContent.split("\n")[0] })),
  timelines: [...document.querySelectorAll(".zorv-timeline")].map((t) => [...t.children].map((c) => `${c.tagName.toLowerCase()}.${c.className}: ${(c.querySelector(".zorv-body")?.textContent ?? c.textContent).split("\n")[0].slice(0, 40)}`)),
}));
const markers = async () => (await markersSeen()).markers;
const open = async (room) => {
  await page.click(`.zorv-room-row[data-room-id="${room.id}"]`);
  await page.waitForSelector(`.zorv-room[data-room-id="${room.id}"] .zorv-message`, { timeout: 20_000 });
  await settled(page);
};
const unreadBadge = (room) => page.$(`.zorv-room-row[data-room-id="${room.id}"] .zorv-unread-count`);

test("a room with unread messages opens at the first of them, under a line that stays while it is open", { timeout: 120_000 }, async () => {
  assert.equal(await page.textContent(`.zorv-room-row[data-room-id="${rooms.long.id}"] .zorv-unread-count`), "16");
  await open(rooms.long);
  const seen = await markersSeen();
  assert.deepEqual(seen.markers, [{ text: "New messages", label: "New messages", next: "Message 15" }], JSON.stringify(seen.timelines, null, 1));
  await until(async () => (await place("line"))?.inside, "the line in view");
  const line = await place("line");
  assert.ok(line.top < line.height / 4, `the line near the top (${line.top} of ${line.height} px)`);
  assert.equal((await place(15)).inside, true, "the first unread message in view");
  assert.equal((await place(30)).inside, false, "the newest message below");
  assert.ok((await fromEnd(page)) > 200);
  await page.screenshot({ path: `${outputDir}/first-unread.png` });

  // Opening it read it (the receipt went out); the line stays where it was, and a new message
  // does not pull the view away from what the person is reading.
  await until(() => world.hs.state.rooms.get(rooms.long.id).receipts.get(ada)?.eventId === rooms.long.events.at(-1).event_id, "the receipt at the newest message");
  await until(async () => !(await unreadBadge(rooms.long)), "no unread count in the list");
  const reading = await scrollTop();
  say(rooms.long, "Message 31");
  await arrived(31);
  await settled(page);
  assert.equal(await scrollTop(), reading);
  assert.deepEqual((await markers()).map((m) => m.next), ["Message 15"]);

  // All that is unread fits: the line is shown with the end in view, and the view follows.
  await open(rooms.short);
  assert.deepEqual((await markers()).map((m) => m.next), ["Message 6"]);
  await until(async () => (await fromEnd(page)) < 2, "the short room at its end");
  assert.equal((await place("line")).inside, true);
  say(rooms.short, "Message 7");
  await arrived(7);
  await settled(page);
  assert.ok((await fromEnd(page)) < 2, "still at the end after a new message");

  // Rooms with nothing unread open at their newest message, without a line: one read before,
  // and the first room now that it has been read.
  for (const [room, newest] of [[rooms.read, 25], [rooms.long, 31]]) {
    await open(room);
    await until(async () => (await fromEnd(page)) < 2, "the room at its end");
    assert.equal((await place(newest)).inside, true);
    assert.deepEqual(await markers(), []);
  }
  assert.deepEqual(problems, []);
});

test("in a room that turned encryption on, a message in the clear is marked, one from before is not", { timeout: 60_000 }, async () => {
  await open(rooms.turned);
  const marked = await page.$$eval(".zorv-message", (all) => all.map((m) => [m.querySelector(".zorv-body").textContent.split("\n")[0], m.querySelector("[data-zorv-unencrypted]")?.getAttribute("aria-label") ?? null]));
  assert.deepEqual(marked, [
    ["Message 1", null],
    ["Message 2", "Not encrypted: this message came without end-to-end encryption, although the room is encrypted"],
  ]);
  assert.deepEqual(problems, []);
});

test("an invitation shows the whole room name and who invited, its answers on a line below", { timeout: 60_000 }, async () => {
  const { state } = world.hs;
  const name = "Planning the allotment garden society's spring market";
  const room = state.newRoom();
  state.append(room, bob, "m.room.create", { creator: bob, room_version: "10" }, { stateKey: "" });
  state.append(room, bob, "m.room.member", { membership: "join", displayname: "Bob" }, { stateKey: bob });
  state.append(room, bob, "m.room.name", { name }, { stateKey: "" });
  state.append(room, bob, "m.room.member", { membership: "invite" }, { stateKey: ada });
  const row = `.zorv-invite[data-room-id="${room.id}"]`;
  await page.waitForSelector(row, { timeout: 20_000 });
  await settled(page);
  const shown = await page.$eval(row, (row) => {
    const whole = (node) => ({ text: node.textContent, cut: node.scrollWidth > node.clientWidth || node.scrollHeight > node.clientHeight });
    const text = row.querySelector(".zorv-row-text").getBoundingClientRect();
    const buttons = [...row.querySelectorAll("button")];
    return {
      name: whole(row.querySelector(".zorv-row-name")),
      inviter: whole(row.querySelector(".zorv-row-preview")),
      buttons: buttons.map((b) => b.textContent),
      below: buttons.every((b) => b.getBoundingClientRect().top >= text.bottom),
      inRow: buttons.every((b) => b.getBoundingClientRect().right <= row.getBoundingClientRect().right),
    };
  });
  assert.deepEqual(shown, {
    name: { text: name, cut: false },
    inviter: { text: `Invited by ${bob}`, cut: false },
    buttons: ["Accept", "Decline"],
    below: true,
    inRow: true,
  });
  await page.screenshot({ path: `${outputDir}/invitation.png` });
  assert.deepEqual(problems, []);
});
