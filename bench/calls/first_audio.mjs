// From a click on the room's call button to the other program hearing the caller: Bob is in the
// room's call, Ada's microphone carries a 440 Hz tone, Ada clicks "Join call", and the time runs
// until Bob's speakers first carry the tone (20 ms windows of his null sink's monitor). Two
// programs, the stub homeserver and the test media server on loopback, as in the end-to-end test.
//   cmake --build --preset release --target bench_call_first_audio     (ZORV_BENCH_RUNS, default 10)
import { startCallWorld, sharedRoom, memberships } from "../../web/tests/program/callWorld.mjs";
import { until } from "../../web/tests/program/programHarness.mjs";
import { firstHeard } from "../../web/tests/program/pulse.mjs";

const TONE_HZ = 440;
const runs = Number(process.env.ZORV_BENCH_RUNS ?? 10);
const toneHeard = ({ rms, share }) => rms > 0.01 && share > 0.5;

const world = await startCallWorld();
const { ada, bob } = world.people;
const tone = ada.pulse.tone(TONE_HZ);
const listening = bob.pulse.listen();
const times = [];
try {
  for (let run = 1; run <= runs; run++) {
    const room = sharedRoom(world, `Bench ${run}`);
    await ada.openRoom(room.id);
    await bob.openRoom(room.id);
    await bob.clickCall();
    await bob.untilJoined();
    await ada.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Join call"`, "Join call");
    // Nothing of Ada at Bob's yet.
    await new Promise((resolve) => setTimeout(resolve, 300));
    const clicked = performance.now();
    await ada.clickCall();
    let heard = null;
    await until(() => (heard = firstHeard(listening, toneHeard, TONE_HZ, clicked)) !== null, Date.now() + 20_000, "Ada's tone at Bob's");
    times.push(heard - clicked);
    console.log(`run ${run}: ${(heard - clicked).toFixed(0)} ms`);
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
times.sort((a, b) => a - b);
const median = times.length % 2 ? times[(times.length - 1) / 2] : (times[times.length / 2 - 1] + times[times.length / 2]) / 2;
console.log(`click on Call to the other program hearing the caller: median ${median.toFixed(0)} ms over ${times.length} runs ` +
  `(min ${times[0].toFixed(0)}, max ${times.at(-1).toFixed(0)})`);
