// With more than 160 files kept after an update, the old build's files go first and the running
// build's stay.
import assert from "node:assert/strict";
import { test } from "node:test";
import { launch, pollPage, profileDir, removeDir, seedStorage, signedIn, startServer } from "./harness.mjs";

test("pruning keeps the running build's files", { timeout: 60_000 }, async () => {
  const server = await startServer();
  const dir = profileDir();
  const context = await launch(dir);
  try {
    await seedStorage(context, server.origin, signedIn(server.origin));
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    await page.waitForSelector("#zorv-main", { timeout: 20_000 });
    await page.waitForFunction(() => !!navigator.serviceWorker.controller, null, { timeout: 20_000 });

    const running = await page.evaluate(async () => {
      const html = await (await fetch("/")).text();
      const own = performance
        .getEntriesByType("resource")
        .map((entry) => new URL(entry.name))
        .filter((url) => url.origin === location.origin && url.pathname.startsWith("/assets/"))
        .map((url) => url.pathname);
      const sdk = /\/assets\/index_bg-[\w-]{8}\.wasm/.exec(html)[0];
      return [...new Set([...own, sdk])];
    });
    assert.ok(running.length >= 3, `running files: ${running}`);

    // An older build's files, kept before the running build's.
    await page.evaluate(async () => {
      const cache = await caches.open("zorv-shell-v2");
      const old = await Promise.all(
        Array.from({ length: 200 }, (_, i) => `/assets/old${i}-abcdefgh.js`).map((path) =>
          cache.put(path, new Response("old", { headers: { "Content-Type": "text/javascript" } })),
        ),
      );
      return old.length;
    });
    await page.evaluate((paths) => navigator.serviceWorker.controller.postMessage({ type: "assets", paths }), running);
    await pollPage(page, async () => (await (await caches.open("zorv-shell-v2")).keys()).length <= 160);
    const kept = await page.evaluate(async () =>
      (await (await caches.open("zorv-shell-v2")).keys()).map((request) => new URL(request.url).pathname),
    );
    assert.equal(kept.length, 160);
    for (const path of running) assert.ok(kept.includes(path), `${path} was pruned`);
    assert.ok(!kept.includes("/assets/old0-abcdefgh.js"), "the oldest file of the old build stayed");
    assert.ok(kept.includes("/assets/old199-abcdefgh.js"), "a newer file of the old build went first");
  } finally {
    await context.close();
    await server.stop();
    removeDir(dir);
  }
});
