// A first start downloads the SDK module (compiled at once for a kept account, at the sign-in
// otherwise); once the page has told the service worker its files, a
// second start takes the module from the cache, and with the server gone the pages still load.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";
import { startWorld, waitForRooms } from "./chatHarness.mjs";
import { launch, outputDir, pollPage, profileDir, removeDir, seedStorage, signedIn, startServer } from "./harness.mjs";

// Records every stage the page goes through.
const recordStages = () => {
  let stage;
  window.__stages = [];
  Object.defineProperty(window, "__zorvStage", {
    configurable: true,
    get: () => stage,
    set: (value) => {
      stage = value;
      window.__stages.push(value);
    },
  });
};

async function start(context, url) {
  const page = await context.newPage();
  await page.addInitScript(recordStages);
  await page.goto(url);
  await page.waitForSelector("#zorv-main", { timeout: 20_000 });
  return page;
}

const keptPaths = (page) =>
  page.evaluate(async () => {
    const cache = await caches.open("zorv-shell-v2");
    return (await cache.keys()).map((request) => new URL(request.url).pathname);
  });

test("first start, second start from the cache, then without the server", { timeout: 80_000 }, async () => {
  const server = await startServer();
  const dir = profileDir();
  try {
    let context = await launch(dir);
    await seedStorage(context, server.origin, signedIn(server.origin));
    let page = await start(context, `${server.origin}/`);
    const first = await page.evaluate(() => window.__stages);
    assert.deepEqual(first, ["cache", "download", "compile", "sdk", "app"]);
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-fresh")), true);

    // Ten seconds after the main view the page names its files; the worker keeps them.
    await pollPage(
      page,
      async () => {
        const cache = await caches.open("zorv-shell-v2");
        return (await cache.keys()).some((request) => /\/assets\/index_bg-[\w-]{8}\.wasm$/.test(request.url));
      },
      null,
      { timeout: 30_000, every: 500 },
    );
    const kept = await keptPaths(page);
    assert.ok(kept.includes("/call.html"), `the call page is kept: ${kept}`);
    assert.ok(kept.some((path) => /^\/assets\/main-.*\.js$/.test(path)), `the main module is kept: ${kept}`);
    await context.close();

    context = await launch(dir);
    page = await start(context, `${server.origin}/`);
    assert.deepEqual(await page.evaluate(() => window.__stages), ["cache", "module", "compile", "sdk", "app"]);
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-fresh")), false);
    // The first page loaded before the worker took over; this start's page went through it.
    await pollPage(page, async () => !!(await (await caches.open("zorv-shell-v2")).match("/")));

    await server.stop();
    await page.reload();
    await page.waitForSelector("#zorv-main", { timeout: 20_000 });
    assert.deepEqual(await page.evaluate(() => window.__stages), ["cache", "module", "compile", "sdk", "app"]);
    await page.screenshot({ path: join(outputDir, "offline-reload.png") });
    const call = await context.newPage();
    await call.goto(`${server.origin}/call.html`);
    assert.equal(await call.title(), "Zorv call");
    await context.close();
  } finally {
    await server.stop();
    removeDir(dir);
  }
});

// Counts the page's WebAssembly compilations, whatever road each takes.
const countCompilations = () => {
  window.__compilations = 0;
  for (const name of ["compile", "compileStreaming", "instantiate", "instantiateStreaming"]) {
    const original = WebAssembly[name];
    WebAssembly[name] = function (...args) {
      if (name !== "instantiate" || !(args[0] instanceof WebAssembly.Module)) window.__compilations += 1;
      return original.apply(this, args);
    };
  }
};

test("with nobody signed in the form comes without the crypto module, which the first typing loads", { timeout: 80_000 }, async () => {
  const world = await startWorld([["ada", "pw-ada"]]);
  try {
    const context = await world.browser();
    const page = await context.newPage();
    await page.addInitScript(recordStages);
    await page.addInitScript(countCompilations);
    await page.goto(`${world.server.origin}/`);
    await page.waitForSelector("#zorv-sign-in", { timeout: 20_000 });
    assert.deepEqual(await page.evaluate(() => window.__stages), ["cache", "download", "app"]);
    assert.equal(await page.evaluate(() => window.__compilations), 0, "a module was compiled behind the form");
    // The first typing starts the module, ahead of the session that needs it.
    await page.fill("#zorv-sign-in-user", "ada");
    await page.waitForFunction(() => window.__compilations === 1, null, { timeout: 10_000 });
    await page.fill("#zorv-sign-in-password", "pw-ada");
    await page.fill("#zorv-sign-in-homeserver", world.hs.origin);
    await page.click("#zorv-sign-in button[type=submit]");
    await waitForRooms(page);
    assert.equal(await page.evaluate(() => window.__compilations), 1, "the module was compiled once");
  } finally {
    await world.stop();
  }
});
