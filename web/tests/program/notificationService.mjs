// The stand-in notification service on the test's session bus (the tests run under
// src/tests/isolated-display, so the bus and its service names are the test's alone).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { until } from "./programHarness.mjs";

// The stand-in notification service: its notices as they come, and a click on one. On the test's
// bus, or on the bus `env` names.
export async function startNotificationService(env = {}) {
  const host = process.env.ZORV_NOTIFICATION_HOST;
  if (!host) throw new Error("ZORV_NOTIFICATION_HOST names the stand-in notification service");
  const child = spawn(host, [], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  const notices = [];
  const lines = [];
  createInterface({ input: child.stdout }).on("line", (line) => (line.startsWith("{") ? notices.push(JSON.parse(line)) : lines.push(line)));
  await until(async () => lines.includes("ready") || lines.some((l) => l.startsWith("error")), Date.now() + 10_000, "the notification service");
  assert.deepEqual(lines, ["ready"]);
  return {
    notices,
    async click(id) {
      child.stdin.write(`click ${id}\n`);
      await until(async () => lines.includes("clicked"), Date.now() + 5_000, "the click");
    },
    stop() {
      child.kill();
    },
  };
}
