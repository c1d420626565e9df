// Clearing the cache empties the origin's caches and the client's cached entries, asks the server
// to clear the HTTP cache, reloads every page of the origin and then deletes the marked stores.
import assert from "node:assert/strict";
import { test } from "node:test";
import { launch, pollPage, profileDir, removeDir, seedStorage, signedIn, startServer } from "./harness.mjs";

test("clearing the cache", { timeout: 60_000 }, async () => {
  const server = await startServer();
  const dir = profileDir();
  const context = await launch(dir);
  try {
    await seedStorage(context, server.origin, { ...signedIn(server.origin), "zorv-shell": "{}", "zorv-language": "en" });
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    await page.waitForSelector("#zorv-main", { timeout: 20_000 });
    const other = await context.newPage();
    await other.goto(`${server.origin}/call.html`);
    await other.evaluate(() => (window.__marker = true));
    await page.evaluate(async () => {
      await (await caches.open("zorv-shell-v2")).put("/assets/x-12345678.js", new Response("x"));
      await (await caches.open("zorv-other")).put("/y", new Response("y"));
    });

    const cleared = page.waitForRequest((request) => request.url().endsWith("/_zorv/clear-cache"));
    const reloaded = page.waitForEvent("load");
    await page.click("text=Clear cache");
    await cleared;
    await reloaded;
    await pollPage(other, () => window.__marker === undefined);

    const after = await page.evaluate(async () => ({
      shell: localStorage.getItem("zorv-shell"),
      language: localStorage.getItem("zorv-language"),
      sessions: localStorage.getItem("mx_session_v3") !== null,
      caches: await caches.keys(),
      kept: await caches.has("zorv-shell-v2") ? (await (await caches.open("zorv-shell-v2")).keys()).map((r) => new URL(r.url).pathname) : [],
    }));
    assert.equal(after.shell, null);
    assert.equal(after.language, "en");
    assert.equal(after.sessions, true);
    assert.ok(!after.caches.includes("zorv-other"), `caches: ${after.caches}`);
    assert.ok(!after.kept.includes("/assets/x-12345678.js"), `kept: ${after.kept}`);
    // The reloaded page deleted the marked store's databases and emptied the list.
    await pollPage(page, () => localStorage.getItem("zorv-caches-to-clear") === null);
  } finally {
    await context.close();
    await server.stop();
    removeDir(dir);
  }
});
