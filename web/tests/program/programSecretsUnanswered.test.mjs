// The program on a session bus whose secret service never answers a store (its keyring prompt
// waits for someone who is not there): once the program's limit for the store has passed the page
// says that the store failed, and with a store still held the program ends within its own exit
// limit, after SIGTERM and when its display goes away. A program ended before the store answered
// left a session that went with it: the next start signs in again, told why.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { startHomeserver } from "../../../tests/homeserver/server.mjs";
import { removeDir } from "../browser/harness.mjs";
import { filesHolding, privateSessionBus, signIn, snapshot, startProgram, until } from "./programHarness.mjs";

// The program's limits: how long it waits for the store's answer, and how long its end may take.
const STORE_LIMIT_MS = 25_000;
const EXIT_LIMIT_MS = 3_000;
// What it takes to see the process gone once it is (the exit's notice reaching this test).
const SEEN_MS = 1_000;

// A session bus with the stand-in secret service on it; `said(line)` counts the lines the stand-in
// has written.
async function busWithUnansweringService(folder) {
  const bus = await privateSessionBus(folder);
  const service = spawn(process.env.ZORV_SECRET_SERVICE_STANDIN, [], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
    stdio: ["ignore", "pipe", "inherit"],
  });
  let output = "";
  service.stdout.on("data", (chunk) => (output += chunk));
  const said = (line) => output.split("\n").filter((l) => l === line).length;
  await until(async () => said("ready") === 1, Date.now() + 10_000, "the stand-in secret service");
  return {
    address: bus.address,
    said,
    stop: () => {
      service.kill("SIGTERM");
      bus.stop();
    },
  };
}

// An X server of the test's own, to take away from the program.
async function ownDisplay(folder) {
  const numberFile = join(folder, "display");
  const fd = openSync(numberFile, "w");
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", fd] });
  closeSync(fd);
  let number = "";
  await until(async () => (number = readFileSync(numberFile, "utf8").trim()) !== "", Date.now() + 10_000, "the own display");
  return { display: `:${number}`, server };
}

// Waits for the program's process to be gone: true when it went within `ms`.
function goneWithin(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

test("a secret service that never answers a store fails at the limit and holds no end", { timeout: 240_000 }, async () => {
  const folder = mkdtempSync(join(tmpdir(), "zorv-unanswered-"));
  const bus = await busWithUnansweringService(folder);
  const hs = await startHomeserver({ users: [["ada", "pw-ada"]] });
  const room = hs.state.newRoom();
  const ada = "@ada:zorv.test";
  hs.state.append(room, ada, "m.room.create", { creator: ada, room_version: "10" }, { stateKey: "" });
  hs.state.append(room, ada, "m.room.member", { membership: "join" }, { stateKey: ada });
  const env = { DBUS_SESSION_BUS_ADDRESS: bus.address, QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${hs.spki}` };
  const storeError = "document.querySelector('.zorv-store-notice .zorv-store-error')?.textContent ?? ''";
  const programs = [];
  let display = null;
  try {
    // Signed in, the page's store is held; past the limit the window says why the session is kept
    // in memory, in the program's words.
    const first = await startProgram(env, { logName: "secrets-unanswered-sigterm.log" });
    programs.push(first);
    const page = await first.page();
    await signIn(page, hs.origin, "ada", "pw-ada");
    await until(async () => bus.said("store held") === 1, Date.now() + 60_000, "the page's store reaching the service");
    const heldAt = Date.now();
    await until(async () => (await page.evaluate(storeError)).includes("Couldn't access platform secure storage: the secret service did not answer within 25 s"),
      heldAt + STORE_LIMIT_MS + 10_000, "the store's failure on the page");
    // Another store, held when the program is told to end.
    await page.evaluate(`void window.__ZORV__.invoke("session_secret_set", { userId: "${ada}", secret: "s" }).catch(() => {}), true`);
    await until(async () => bus.said("store held") === 2, Date.now() + 20_000, "the second store reaching the service");
    page.close();
    first.child.kill("SIGTERM");
    assert.ok(await goneWithin(first.child, EXIT_LIMIT_MS + SEEN_MS), "gone within the exit limit after SIGTERM");
    assert.equal(first.child.exitCode, 0, "its own end finished, not held by the store");

    // The display goes while a store is held.
    display = await ownDisplay(folder);
    const second = await startProgram({ ...env, DISPLAY: display.display }, { logName: "secrets-unanswered-display.log" });
    programs.push(second);
    const secondPage = await second.page();
    await signIn(secondPage, hs.origin, "ada", "pw-ada");
    await until(async () => bus.said("store held") === 3, Date.now() + 60_000, "the second program's store reaching the service");
    secondPage.close();
    display.server.kill("SIGKILL");
    assert.ok(await goneWithin(second.child, EXIT_LIMIT_MS + SEEN_MS), "gone within the exit limit after the display went");
    assert.equal(second.child.exitCode, 1, "ended as the toolkit ends a program whose display is gone");
  } finally {
    for (const program of programs) await program.stop();
    display?.server.kill("SIGKILL");
    await hs.stop();
    bus.stop();
    removeDir(folder);
  }
});

test("a program ended while its store was unanswered: the next start signs in again, told why", { timeout: 240_000 }, async (t) => {
  const folder = mkdtempSync(join(tmpdir(), "zorv-unanswered-end-"));
  const home = join(folder, "home");
  const bus = await busWithUnansweringService(folder);
  const hs = await startHomeserver({ users: [["ada", "pw-ada"]] });
  const env = { DBUS_SESSION_BUS_ADDRESS: bus.address, QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${hs.spki}` };
  const programs = [];
  try {
    const first = await startProgram(env, { home, logName: "secrets-unanswered-end.log" });
    programs.push(first);
    const page = await first.page();
    await signIn(page, hs.origin, "ada", "pw-ada");
    await until(async () => bus.said("store held") === 1, Date.now() + 60_000, "the page's store reaching the service");
    // What the page kept of the session reaches the disk (the engine spaces its writes out), and
    // the program ends while the store is still unanswered.
    const kept = await page.evaluate("localStorage.getItem('mx_session_v3')");
    await until(async () => filesHolding(snapshot(home), kept).length > 0, Date.now() + 150_000, "the kept session on disk");
    const failed = await page.evaluate("!!document.querySelector('.zorv-store-notice')");
    page.close();
    first.child.kill("SIGTERM");
    assert.ok(await goneWithin(first.child, EXIT_LIMIT_MS + SEEN_MS), "gone within the exit limit after SIGTERM");
    if (failed) t.diagnostic("the store's limit passed before the session was on disk: the program ended after the store's failure");

    const second = await startProgram(env, { home, logName: "secrets-unanswered-end-again.log" });
    programs.push(second);
    const again = await second.page();
    await until(async () => /kept in memory only/.test(await again.evaluate("document.getElementById('zorv-sign-in-error')?.textContent ?? ''")),
      Date.now() + 40_000, "the sign-in form saying the session went with the program");
    assert.equal(await again.evaluate("!!document.querySelector('.zorv-card[role=alert]')"), false, "no locked session");
    again.close();
  } finally {
    for (const program of programs) await program.stop();
    await hs.stop();
    bus.stop();
    removeDir(folder);
  }
});
