// The splash, its note and the placeholder layout as the page's inline scripts draw them, with the
// main module held back so that the client never replaces them.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launch, noteText, outputDir, profileDir, removeDir, seedStorage, signedIn, startServer } from "./harness.mjs";

let server;
let dir;
let context;
const violations = [];

before(async () => {
  server = await startServer();
  dir = profileDir();
  context = await launch(dir);
  await context.route(/\/assets\/main-[\w-]+\.js$/, () => {});
  context.on("console", (message) => {
    if (/Content Security Policy|Refused to/.test(message.text())) violations.push(message.text());
  });
});

after(async () => {
  await context?.close();
  await server?.stop();
  if (dir) removeDir(dir);
});

async function open(path) {
  const page = await context.newPage();
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to/.test(message.text())) violations.push(message.text());
  });
  // The held-back module keeps DOMContentLoaded from firing: wait for the parsed body instead.
  await page.goto(`${server.origin}${path}`, { waitUntil: "commit" });
  await page.waitForSelector("#zorv-note", { state: "attached" });
  await page.waitForFunction(() => document.scripts.length >= 4);
  return page;
}

test("the splash and the fresh note of a first start", { timeout: 30_000 }, async () => {
  const page = await open("/");
  await page.waitForFunction(() => window.__zorvStage === "download");
  assert.equal(await page.locator("#zorv-splash img").getAttribute("src"), "/zorv.svg");
  assert.deepEqual(await page.locator("#zorv-splash img").boundingBox().then((box) => [box.width, box.height]), [96, 96]);
  assert.equal(await page.locator(".zorv_Tolvo_Titlebar").count(), 1);
  assert.equal(await page.locator("#zorv-note").getAttribute("role"), "status");
  assert.equal(await noteText(page), "Setting up this version of Zorv. This takes a moment, once.");
  await page.waitForFunction(() => getComputedStyle(document.getElementById("zorv-note")).opacity === "1", null, {
    timeout: 5_000,
  });
  await page.screenshot({ path: join(outputDir, "splash.png") });
  await page.close();
});

test("the note's texts in English and German", { timeout: 30_000 }, async () => {
  const page = await open("/");
  const cases = [
    [null, false, null, "Starting Zorv…"],
    [null, true, null, "Setting up this version of Zorv. This takes a moment, once."],
    ["de", false, null, "Zorv startet…"],
    ["de", true, null, "Diese Version von Zorv wird eingerichtet. Das dauert einmalig einen Moment."],
    [null, true, "download, 20 s", "Starting Zorv…  (download, 20 s)"],
    ["de", true, "page, 31 s", "Zorv startet…  (page, 31 s)"],
  ];
  for (const [language, fresh, stage, expected] of cases) {
    await page.evaluate(
      ([language, fresh, stage]) => {
        const root = document.documentElement;
        root.toggleAttribute("data-fresh", fresh);
        if (language) root.setAttribute("data-language", language);
        else root.removeAttribute("data-language");
        const note = document.getElementById("zorv-note");
        if (stage) note.setAttribute("data-stage", stage);
        else note.removeAttribute("data-stage");
      },
      [language, fresh, stage],
    );
    assert.equal(await noteText(page), expected);
  }
  await page.close();
});

test("the placeholder layout only when signed in on /", { timeout: 30_000 }, async () => {
  let page = await open("/");
  assert.equal(await page.locator("#zorv-placeholder").count(), 0);
  await page.close();

  await seedStorage(context, server.origin, { ...signedIn(server.origin), "zorv-splash": "#202020|#909090" });
  page = await open("/");
  const layout = page.locator("#zorv-placeholder");
  assert.equal(await layout.count(), 1);
  assert.equal(await layout.getAttribute("aria-busy"), "true");
  assert.equal(await page.locator("#zorv-placeholder [data-row]").count(), 6);
  assert.equal(await layout.evaluate((node) => getComputedStyle(node).backgroundColor), "rgb(32, 32, 32)");
  await page.screenshot({ path: join(outputDir, "placeholder.png") });
  await page.close();

  page = await open("/room/abc");
  assert.equal(await page.locator("#zorv-splash").count(), 1);
  assert.equal(await page.locator("#zorv-placeholder").count(), 0);
  await page.close();
});

test("the page's inline scripts pass its content security policy", () => {
  assert.deepEqual(violations, []);
});
