// A process of its own, at the test's priority, that tells of the stretches in which this
// machine ran nothing of ours in time, in this process's performance.now() time:
// - it wakes every 5 ms and tells when it woke much later than that (other builds and tests
//   took every core from whatever runs at the test's priority);
// - every 100 ms it reads how much of the processors' time the host of this virtual machine
//   kept for itself ("steal" in /proc/stat), and tells of a stretch in which that was a large
//   share. While calls ran here the host kept half of the machine and more for seconds on end
//   (an idle machine gave it nothing, fifteen busy loops a twentieth): every program's sound
//   stopped at once at every listener, and a probe on a processor that kept running saw
//   nothing.
import { spawn } from "node:child_process";
import { performance } from "node:perf_hooks";

// Later than this counts as a stall.
const STALL = 60;
// A tenth of a second in which the host kept this share of all processors' time or more is a
// stall too. Calls that lost no sound mostly saw below a tenth of it; of 57 dropouts in calls of
// four, 50 followed a tenth at this share or more, and a bar of 0.4 left 24 of them unexplained.
const STOLEN = 0.25;
const SOURCE = `
const { performance } = require("node:perf_hooks");
const { readFileSync } = require("node:fs");
const tell = (from, to) => process.stdout.write((performance.timeOrigin + from) + " " + (performance.timeOrigin + to) + "\\n");
let last = performance.now();
setInterval(() => {
  const now = performance.now();
  if (now - last > ${STALL}) tell(last, now);
  last = now;
}, 5);
// user, nice, system, idle, iowait, irq, softirq, steal: the whole machine's, in ticks.
const times = () => {
  try {
    return readFileSync("/proc/stat", "latin1").split("\\n", 1)[0].trim().split(/\\s+/).slice(1, 9).map(Number);
  } catch {
    return null;
  }
};
let before = times();
let readAt = performance.now();
if (before && before.length === 8) setInterval(() => {
  const now = performance.now();
  const after = times();
  const spent = after.map((t, i) => t - before[i]);
  const all = spent.reduce((a, b) => a + b, 0);
  if (all > 0 && spent[7] / all >= ${STOLEN}) tell(readAt, now);
  before = after;
  readAt = now;
}, 100);
`;

export function startProbe() {
  const child = spawn(process.execPath, ["-e", SOURCE], { stdio: ["ignore", "pipe", "ignore"] });
  const stalls = [];
  let text = "";
  child.stdout.on("data", (chunk) => {
    text += chunk;
    for (let end; (end = text.indexOf("\n")) >= 0; text = text.slice(end + 1)) {
      const [from, to] = text.slice(0, end).split(" ").map((t) => Number(t) - performance.timeOrigin);
      // One stretch for stalls that meet or overlap (the host's tenths follow each other). Each
      // is told as it ends, so a tenth may begin before the late wake told just before it.
      const previous = stalls[stalls.length - 1];
      if (previous && from <= previous[1] + 1) {
        previous[0] = Math.min(previous[0], from);
        previous[1] = Math.max(previous[1], to);
      } else stalls.push([from, to]);
    }
  });
  const ended = new Promise((resolve) => child.once("exit", resolve));
  return {
    stalls,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      await ended;
    },
  };
}
