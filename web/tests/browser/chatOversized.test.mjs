// Oversized events from the server: a sync that brings a 50 MB and a 10 MB message holds no page
// task past 500 ms and leaves the browser's memory where it was; the room opens with both shown
// as too large and its other messages whole, the kept chat state holds neither, and long room
// names and topics are drawn cut.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { after, before, test } from "node:test";
import { bobSays, settled, signIn, startWorld, talkOnServer, until, waitForRooms } from "./chatHarness.mjs";
import { launch, profileDir, removeDir } from "./harness.mjs";

const BOB = "@bob:zorv.test";
const TOO_LARGE = "Message too large to show";
let world;
let context;
let page;
let dir;
const problems = [];
const rooms = {};
const longName = `Long ${"N".repeat(60_000)}`;
const longTopic = `Topic ${"T".repeat(60_000)}`;

// The private memory of the browser's processes, in MiB: the one started on `dir` and all that
// descend from it. Private pages, not the proportional share: a library page's share grows and
// shrinks as the other browsers of a busy machine start and end, by a hundred MiB and more.
function browserMemoryMiB(profile) {
  const procs = readdirSync("/proc").filter((name) => /^\d+$/.test(name));
  const parentOf = new Map();
  let root = null;
  for (const pid of procs) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, "latin1");
      parentOf.set(pid, /PPid:\s+(\d+)/.exec(status)?.[1]);
      if (!root && readFileSync(`/proc/${pid}/cmdline`, "latin1").includes(`--user-data-dir=${profile}`)) {
        const parentLine = readFileSync(`/proc/${parentOf.get(pid)}/cmdline`, "latin1");
        if (!parentLine.includes(`--user-data-dir=${profile}`)) root = pid;
      }
    } catch {
      // A process that ended meanwhile.
    }
  }
  assert.ok(root, "the browser's process is found");
  const tree = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parentOf) if (!tree.has(pid) && tree.has(parent)) grew = tree.add(pid) && true;
  }
  let kib = 0;
  for (const pid of tree) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "latin1");
      for (const kind of [/^Private_Clean:\s+(\d+)/m, /^Private_Dirty:\s+(\d+)/m]) kib += Number(kind.exec(rollup)?.[1] ?? 0);
    } catch {
      // A process that ended meanwhile.
    }
  }
  return kib / 1024;
}

// The memory once the page has let go of what it no longer holds.
async function settledMemory() {
  await page.evaluate(() => {
    window.gc();
    window.gc();
  });
  await settled(page);
  return browserMemoryMiB(dir);
}

const rowName = (room) => page.$eval(`.zorv-room-row[data-room-id="${room.id}"] .zorv-row-name`, (n) => n.textContent);
const open = async (room) => {
  await page.click(`.zorv-room-row[data-room-id="${room.id}"]`);
  await page.waitForSelector(`.zorv-room[data-room-id="${room.id}"] .zorv-timeline`, { timeout: 20_000 });
  await settled(page);
};
const bodies = () => page.$$eval(".zorv-timeline .zorv-message .zorv-body", (b) => b.map((n) => n.textContent.split("\n")[0]));

before(async () => {
  world = await startWorld();
  const { state } = world.hs;
  rooms.heavy = talkOnServer(state, "Heavy news", 3);
  rooms.long = talkOnServer(state, longName, 1);
  state.append(rooms.long, BOB, "m.room.topic", { topic: longTopic }, { stateKey: "" });
  rooms.huge = talkOnServer(state, `Huge ${"H".repeat(1_000_000)}`, 1);
  dir = profileDir();
  context = await launch(dir, { args: [`--ignore-certificate-errors-spki-list=${world.hs.spki}`, "--js-flags=--expose-gc"] });
  // Every task of the page longer than 50 ms, from its very start.
  await context.addInitScript(() => {
    window.__zorvLongTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__zorvLongTasks.push(Math.round(entry.duration));
    }).observe({ type: "longtask", buffered: true });
  });
  page = await context.newPage();
  page.on("pageerror", (error) => problems.push(error.message));
  await page.setViewportSize({ width: 1200, height: 760 });
  await signIn(page, world.server.origin, world.hs.origin, "ada", "pw-ada");
  await waitForRooms(page);
  await page.waitForFunction(() => document.querySelectorAll(".zorv-room-row").length === 3, null, { timeout: 30_000 });
});
after(async () => {
  await context?.close().catch(() => undefined);
  if (dir) removeDir(dir);
  await world?.stop();
});

test("web: long room names and topics are drawn cut, and a name over the size of an event not at all", async () => {
  const long = await rowName(rooms.long);
  assert.ok(long.startsWith("Long NNN") && long.length <= 130, `the long name is cut in the list (${long.length} characters)`);
  const huge = await rowName(rooms.huge);
  assert.ok(huge.length <= 130 && !huge.includes("HHHH"), `the oversized name is not drawn (${huge.length} characters)`);
  await open(rooms.long);
  const title = await page.$eval(".zorv-room-title", (t) => t.textContent);
  assert.ok(title.startsWith("Long NNN") && title.length <= 130, `the title is cut (${title.length} characters)`);
  const lines = await page.$$eval(".zorv-timeline .zorv-state-line", (l) => l.map((n) => n.textContent));
  const named = lines.find((l) => l.includes("named the room"));
  const topic = lines.find((l) => l.includes("set the topic"));
  assert.ok(named && named.length <= 200, `the naming line is cut (${named?.length})`);
  assert.ok(topic && topic.includes("Topic TTT") && topic.length <= 500, `the topic line is cut (${topic?.length})`);
  await open(rooms.huge);
  const hugeTitle = await page.$eval(".zorv-room-title", (t) => t.textContent);
  assert.ok(!hugeTitle.includes("HHHH"), "the oversized name is no title");
});

test("web: a sync with a 50 MB and a 10 MB message freezes nothing, keeps nothing of them, and the room shows them as too large", async () => {
  const { state } = world.hs;
  await open(rooms.long);
  const before = await settledMemory();
  await page.evaluate(() => {
    window.__zorvLongTasks.length = 0;
  });
  // Both come in one answer: the homeserver's sync answers once the last is in.
  const body = (mb) => ({ msgtype: "m.text", body: `${mb} MB: ${"x".repeat(mb * 1024 * 1024)}` });
  state.append(rooms.heavy, BOB, "m.room.message", body(50));
  state.append(rooms.heavy, BOB, "m.room.message", body(10));
  bobSays(state, rooms.heavy, "After the big ones");
  await until(async () => (await page.$eval(`.zorv-room-row[data-room-id="${rooms.heavy.id}"] .zorv-row-preview`, (p) => p.textContent)).includes("After the big ones"),
    "the next message in the room list", 60_000);
  await open(rooms.heavy);
  await page.waitForFunction(() => [...document.querySelectorAll(".zorv-timeline .zorv-message .zorv-body")].some((b) => b.textContent.startsWith("After the big ones")),
    null, { timeout: 60_000 });
  // What the page let go of returns to the system at the browser's next purge, which a busy
  // machine puts off: the figure is given until then to come back, and stays up if anything kept them.
  let after;
  await until(async () => (after = await settledMemory()) - before < 100, "the memory to come back", 30_000).catch(() => undefined);
  const longest = Math.max(0, ...(await page.evaluate(() => window.__zorvLongTasks)));
  console.log(`longest page task ${longest} ms; browser memory ${before.toFixed(0)} MiB before, ${after.toFixed(0)} MiB after`);
  assert.deepEqual((await bodies()).map((b) => b.slice(0, 40)), ["Message 1", "Message 2", "Message 3", TOO_LARGE, TOO_LARGE, "After the big ones"]);
  assert.ok(longest < 500, `no page task over 500 ms (the longest took ${longest} ms)`);
  assert.ok(after - before < 100, `the browser's memory is within 100 MB of where it was (${before.toFixed(0)} → ${after.toFixed(0)} MiB)`);

  // A start from the kept chat state: the sync that brings them again is kept, without them.
  await page.reload();
  await page.waitForSelector(`.zorv-room[data-room-id="${rooms.heavy.id}"] [data-zorv-too-large]`, { timeout: 30_000 });
  const kept = () => page.evaluate(async () => {
    let largest = 0;
    let standIns = 0;
    for (const { name } of await indexedDB.databases()) {
      if (!name?.startsWith("matrix-js-sdk:")) continue;
      const db = await new Promise((resolve, reject) => {
        const request = indexedDB.open(name);
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
      });
      for (const store of db.objectStoreNames) {
        const records = await new Promise((resolve, reject) => {
          const request = db.transaction(store).objectStore(store).getAll();
          request.onsuccess = () => resolve(request.result);
          request.onerror = () => reject(request.error);
        });
        for (const record of records) {
          const text = JSON.stringify(record);
          largest = Math.max(largest, text.length);
          standIns += text.split("zorv.too_large").length - 1;
        }
      }
      db.close();
    }
    return { largest, standIns };
  });
  await until(async () => (await kept()).standIns >= 2, "the kept chat state after the start", 30_000);
  const { largest } = await kept();
  assert.ok(largest < 1024 * 1024, `no kept record holds an oversized message (the largest has ${largest} characters)`);
  assert.deepEqual(problems, []);
});
