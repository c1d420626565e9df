// From a click on the room's Call button to the other program hearing the caller: nobody is in
// the room's call, Ada's microphone carries a 440 Hz tone, Ada clicks "Call"; Bob's page clicks
// "Join call" the moment his room shows it (a watcher in his page, as a user waiting for the call
// would), and the time runs until Bob's speakers first carry the tone (20 ms windows of his null
// sink's monitor). Two programs, the stub homeserver and the test media server on loopback, as in
// the end-to-end test. Also reported: when Bob's room showed the call, and the machine's load.
//   cmake --build --preset release --target bench_call_first_audio     (ZORV_BENCH_RUNS, default 10)
import { cpus, loadavg } from "node:os";
import { TONE_HZ, memberships, sharedRoom, startCallWorld } from "../../web/tests/program/callWorld.mjs";
import { until } from "../../web/tests/program/programHarness.mjs";
import { firstHeard } from "../../web/tests/program/pulse.mjs";

const runs = Number(process.env.ZORV_BENCH_RUNS ?? 10);
const toneHeard = ({ rms, share }) => rms > 0.01 && share > 0.5;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const load = () => loadavg().map((l) => l.toFixed(1)).join(" ");

// In Bob's page: clicks the room's call button once it says "Join call" and notes when (ms since 1970).
const joinWhenShown = `(() => {
  window.__zorvBenchJoined = null;
  const timer = setInterval(() => {
    const b = document.querySelector("[data-zorv-call]");
    if (b?.textContent.trim() !== "Join call") return;
    clearInterval(timer);
    window.__zorvBenchJoined = Date.now();
    b.click();
  }, 5);
})()`;

console.log(`load before: ${load()} (${cpus().length} cores)`);
const world = await startCallWorld();
const { ada, bob } = world.people;
const tone = ada.pulse.tone(TONE_HZ);
const listening = bob.pulse.listen();
const times = [];
const shown = [];
try {
  for (let run = 1; run <= runs; run++) {
    const room = sharedRoom(world, `Bench ${run}`);
    await ada.openRoom(room.id);
    await bob.openRoom(room.id);
    await ada.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Call"`, "Call");
    await bob.evaluate(joinWhenShown);
    // Nothing of Ada at Bob's before the click.
    await new Promise((resolve) => setTimeout(resolve, 300));
    const clicked = performance.now();
    const clickedAt = Date.now();
    await ada.clickCall();
    let heard = null;
    await until(() => (heard = firstHeard(listening, toneHeard, TONE_HZ, clicked)) !== null, Date.now() + 20_000, "Ada's tone at Bob's");
    const joined = await bob.evaluate("window.__zorvBenchJoined");
    times.push(heard - clicked);
    shown.push(joined - clickedAt);
    console.log(`run ${run}: ${(heard - clicked).toFixed(0)} ms (Bob's room showed the call after ${joined - clickedAt} ms)`);
    await ada.clickInCall("leave");
    await bob.clickInCall("leave");
    await until(() => memberships(room).every((m) => !m.content.device_id), Date.now() + 10_000, "both left");
    listening.pieces.splice(0);
  }
} finally {
  await listening.stop();
  await tone.stop();
  await world.stop();
}
console.log(`click on Call to the other program hearing the caller: median ${median(times).toFixed(0)} ms over ${times.length} runs ` +
  `(min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)}); the call shown in the other's room: median ${median(shown)} ms; ` +
  `load after: ${load()}`);
