// Benchmark: time from the first sync's answer to the room list drawn, for an account with 200
// rooms and 1,000 events, in headless Chromium against the program's local server and the stub
// homeserver. Median of 5 fresh starts. Run: ZORV_WEB_SERVER=<zorv_web_test_server> npm run bench
import { startWorld, signIn } from "../tests/browser/chatHarness.mjs";

const ROOMS = 200;
const EVENTS = 1_000;
const RUNS = 5;

function seed(state) {
  const ada = "@ada:zorv.test";
  const bob = "@bob:zorv.test";
  const perRoom = EVENTS / ROOMS;
  for (let i = 0; i < ROOMS; i += 1) {
    const room = state.newRoom();
    state.append(room, bob, "m.room.create", { creator: bob, room_version: "10" }, { stateKey: "" });
    state.append(room, bob, "m.room.member", { membership: "join" }, { stateKey: bob });
    state.append(room, bob, "m.room.name", { name: `Room ${i + 1}` }, { stateKey: "" });
    state.append(room, ada, "m.room.member", { membership: "join" }, { stateKey: ada });
    for (let e = 0; e < perRoom; e += 1) state.append(room, bob, "m.room.message", { msgtype: "m.text", body: `Message ${e} in room ${i}` });
  }
}

const world = await startWorld();
seed(world.hs.state);
const times = [];
try {
  for (let run = 0; run < RUNS; run += 1) {
    const context = await world.browser();
    await context.addInitScript((rooms) => {
      window.__bench = {};
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries())
          if (entry.name.includes("/_matrix/client/v3/sync") && window.__bench.sync === undefined) window.__bench.sync = entry.responseEnd;
      }).observe({ type: "resource", buffered: true });
      new MutationObserver((_, observer) => {
        if (document.querySelectorAll("a.zorv-room-row").length < rooms) return;
        observer.disconnect();
        requestAnimationFrame(() => (window.__bench.drawn = performance.now()));
      }).observe(document, { childList: true, subtree: true });
    }, ROOMS);
    const page = await context.newPage();
    await signIn(page, world.server.origin, world.hs.origin, "ada", "pw-ada");
    await page.waitForFunction(() => window.__bench.drawn !== undefined && window.__bench.sync !== undefined, null, { timeout: 60_000 });
    const { sync, drawn } = await page.evaluate(() => window.__bench);
    times.push(drawn - sync);
    console.log(`run ${run + 1}: ${(drawn - sync).toFixed(1)} ms`);
    await context.close();
  }
  const sorted = [...times].sort((a, b) => a - b);
  console.log(`first sync answered → ${ROOMS} rooms drawn (${EVENTS} events): median ${sorted[Math.floor(RUNS / 2)].toFixed(1)} ms of ${RUNS}`);
} finally {
  await world.stop();
}
