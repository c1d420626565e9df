// A call goes on while its window is hidden: the window closed (to the tray where there is one,
// minimised here where there is none) and its page busy in its timers, as a busy page is. The
// engine then holds the hidden page's timers back for longer than the delay after which the
// server ends a silent device's membership; the membership's keep-alive goes on all the same, and
// the other side keeps the hidden one in the call. (After five minutes hidden the engine also
// slows chained timers to once a minute; it takes no shorter wait from its command line, and the
// keep-alive's clock is not a timer of the page.)
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { memberships, sharedRoom, startCall, startCallWorld, tileOf } from "./callWorld.mjs";
import { until } from "./programHarness.mjs";

// The delay of the keep-alive's delayed leave.
const LEAVE_DELAY_MS = 10_000;
let world;
after(() => world?.stop());

test("a call goes on with its window hidden and its page's timers held back", { timeout: 240_000 }, async () => {
  world = await startCallWorld();
  const { ada, bob } = world.people;
  const room = sharedRoom(world, "Night shift");
  await ada.openRoom(room.id);
  await bob.openRoom(room.id);
  await startCall(room, ada, bob);

  const key = `_${ada.userId}_${ada.deviceId}`;
  const leave = () => [...world.hs.state.delayed.pending.values()].find((e) => e.sender === ada.userId && e.stateKey === key);
  const expired = () => world.hs.state.delayed.expired.filter((e) => e.stateKey === key);
  assert.ok(leave(), "Ada's delayed leave is scheduled");

  await ada.evaluate(`document.getElementById("zorv-titlebar-close").click()`);
  await ada.until(`document.visibilityState === "hidden"`, "Ada's page hidden");
  // A chain of timers that work 120 ms each: a hidden page's timers may use a hundredth of a
  // processor, and once they have used up what they had, the engine runs them seconds apart.
  // The longest wait between two of them, and how many waits were longer than the leave's delay.
  await ada.evaluate(`(() => {
    window.zorvHeld = { longest: 0, overDelay: 0 };
    let last = Date.now();
    const work = () => {
      const now = Date.now();
      window.zorvHeld.longest = Math.max(window.zorvHeld.longest, now - last);
      if (now - last > ${LEAVE_DELAY_MS}) window.zorvHeld.overDelay += 1;
      last = now;
      const end = performance.now() + 120;
      while (performance.now() < end);
      setTimeout(work, 200);
    };
    setTimeout(work, 200);
  })()`);
  await ada.until(`window.zorvHeld.overDelay >= 1`, "Ada's page's timers held back longer than the leave's delay", 120_000);
  // From here on a leave restarted by a timer of the page would have been sent by the server.
  const restarts = leave()?.restarts ?? 0;
  await until(() => (leave()?.restarts ?? 0) >= restarts + 6 || expired().length > 0, Date.now() + 60_000, "six more restarts of Ada's leave");
  assert.deepEqual(expired(), [], "the server sent Ada's delayed leave while her window was hidden");
  assert.ok(await ada.evaluate(`window.zorvHeld.overDelay >= 2`), "the page's timers were held back throughout");
  assert.equal(memberships(room).find((m) => m.key === key)?.content.device_id, ada.deviceId);
  assert.ok(await bob.frame(`!!${tileOf(ada)}`), "Bob still has Ada in the call");
  assert.equal(await bob.callButtonText(), "In call");
});
