// A process of its own, at the test's priority, that wakes every 5 ms and tells when it woke
// much later than that: the stretches in which this machine gave nothing at that priority its
// turn (other builds and tests take every core), in this process's performance.now() time.
import { spawn } from "node:child_process";
import { performance } from "node:perf_hooks";

// Later than this counts as a stall.
const STALL = 60;
const SOURCE = `
const { performance } = require("node:perf_hooks");
let last = performance.now();
setInterval(() => {
  const now = performance.now();
  if (now - last > ${STALL}) process.stdout.write((performance.timeOrigin + last) + " " + (performance.timeOrigin + now) + "\\n");
  last = now;
}, 5);
`;

export function startProbe() {
  const child = spawn(process.execPath, ["-e", SOURCE], { stdio: ["ignore", "pipe", "ignore"] });
  const stalls = [];
  let text = "";
  child.stdout.on("data", (chunk) => {
    text += chunk;
    for (let end; (end = text.indexOf("\n")) >= 0; text = text.slice(end + 1)) {
      const [from, to] = text.slice(0, end).split(" ").map((t) => Number(t) - performance.timeOrigin);
      stalls.push([from, to]);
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
