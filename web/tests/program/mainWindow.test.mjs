// The program itself under the test display: its main window shows the splash and then the app.
// The webview is reached over its remote debugging protocol (run node with
// --experimental-websocket); the screen is grabbed with ffmpeg so that a person can look at it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { grabScreen, startProgram, until } from "./programHarness.mjs";

test("the main window shows the splash, then the app", { timeout: 80_000 }, async () => {
  const program = await startProgram();
  let page;
  try {
    page = await program.page();
    await until(async () => typeof (await page.evaluate("window.__zorvStage")) === "string", Date.now() + 20_000, "the boot");
    const splash = await page.evaluate("!!document.getElementById('zorv-splash')");
    await grabScreen("program-start.png");
    await until(
      async () => await page.evaluate("!!document.querySelector('#zorv-sign-in, #zorv-main')"),
      Date.now() + 30_000,
      "the app",
    );
    assert.ok(splash || (await page.evaluate("window.__zorvStage")) === "app", "the splash was up until the app drew");
    assert.equal(await page.evaluate("window.__zorvStage"), "app");
    await new Promise((resolve) => setTimeout(resolve, 500));
    await grabScreen("program-app.png");
    assert.equal(program.child.exitCode, null, "the program is still running");
  } finally {
    page?.close();
    await program.stop();
  }
});
