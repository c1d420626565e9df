// Shared set-up of the browser tests: the program's local HTTP server on an ephemeral loopback port
// and headless Chromium with a profile folder of its own.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { eventually } from "../../../tests/support/eventually.mjs";

export const outputDir = process.env.ZORV_TEST_OUTPUT ?? mkdtempSync(join(tmpdir(), "zorv-web-out-"));
mkdirSync(outputDir, { recursive: true });

export async function startServer() {
  const program = process.env.ZORV_WEB_SERVER;
  if (!program) throw new Error("ZORV_WEB_SERVER names the server program (zorv_web_test_server)");
  const child = spawn(program, ["0"], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const match = /listening (\d+)/.exec(text);
      if (match) resolve(Number(match[1]));
    });
    child.on("exit", (code) => reject(new Error(`the server ended with ${code}`)));
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      }),
  };
}

export function profileDir() {
  return mkdtempSync(join(tmpdir(), "zorv-chromium-"));
}

export async function launch(userDataDir, { reducedMotion = "no-preference", args = [] } = {}) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    reducedMotion,
    viewport: { width: 1280, height: 800 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      ...args,
    ],
  });
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// The text the start note shows (it is drawn by CSS from the page's attributes).
export function noteText(page) {
  return page.evaluate(() => {
    const note = document.getElementById("zorv-note");
    if (!note) return null;
    const content = getComputedStyle(note, "::after").content;
    return content.replace(/^"|"$/g, "");
  });
}

export const signedIn = (origin) => ({
  "mx_session_v3": JSON.stringify({
    "@ada:example.org": {
      session: { userId: "@ada:example.org", deviceId: "ADADEVICE", accessToken: "secret-token", homeserverUrl: origin },
      passphrase: "p",
      storeId: "s1",
    },
  }),
  "zorv-active-account": "@ada:example.org",
});

// Puts entries into localStorage before the page's own scripts run.
export async function seedStorage(context, origin, entries) {
  const page = await context.newPage();
  await page.route(`${origin}/seed`, (route) => route.fulfill({ body: "<!doctype html>", contentType: "text/html" }));
  await page.goto(`${origin}/seed`);
  await page.evaluate((values) => {
    for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
  }, entries);
  await page.close();
}

// Polls an async check in the page until it holds.
export const pollPage = (page, check, arg, { timeout = 20_000, every = 250 } = {}) =>
  eventually(() => page.evaluate(check, arg), check, { deadline: Date.now() + timeout, every });

// Waits until check() gives something true (and gives it back), polling.
export const until = (check, what, timeout = 30_000) => eventually(check, what, { deadline: Date.now() + timeout });
