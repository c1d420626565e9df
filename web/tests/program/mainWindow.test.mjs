// The program itself under the test display: its main window shows the splash and then the app.
// The webview is reached over its remote debugging port; the screen is grabbed with ffmpeg so
// that a person can look at the window.
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { test } from "node:test";
import { chromium } from "playwright-core";
import { outputDir, removeDir } from "../browser/harness.mjs";

const run = promisify(execFile);

const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

async function grabScreen(name) {
  await run("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-i", process.env.DISPLAY, "-frames:v", "1", join(outputDir, name)]);
}

async function connect(port, deadline) {
  for (;;) {
    try {
      return await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
}

test("the main window shows the splash, then the app", { timeout: 80_000 }, async () => {
  const program = process.env.ZORV_PROGRAM;
  assert.ok(program, "ZORV_PROGRAM names the program");
  assert.ok(process.env.DISPLAY, "a display is needed (scripts/with-display)");
  const home = mkdtempSync(join(tmpdir(), "zorv-home-"));
  const runtime = join(home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  const debugPort = await freePort();
  const child = spawn(program, [], {
    stdio: ["ignore", "inherit", "inherit"],
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_RUNTIME_DIR: runtime,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    },
  });
  let browser;
  try {
    browser = await connect(debugPort, Date.now() + 30_000);
    let page;
    for (const deadline = Date.now() + 20_000; !page; ) {
      page = browser.contexts().flatMap((context) => context.pages()).find((p) => p.url().startsWith("http://127.0.0.1:"));
      if (!page) {
        assert.ok(Date.now() < deadline, "the main window's page did not appear");
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    await page.waitForFunction(() => typeof window.__zorvStage === "string", null, { timeout: 20_000 });
    await page.screenshot({ path: join(outputDir, "program-start-page.png") }).catch(() => {});
    await grabScreen("program-start.png");
    await page.waitForSelector("#zorv-sign-in, #zorv-main", { timeout: 30_000 });
    assert.equal(await page.evaluate(() => window.__zorvStage), "app");
    await grabScreen("program-app.png");
    assert.equal(child.exitCode, null, "the program is still running");
  } finally {
    await browser?.close().catch(() => {});
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5_000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    removeDir(home);
  }
});
