// What the call page's browser tests share: one page server for the file's tests, a call page
// opened on a fake program and host, and the looks at its tiles.
import { after, before } from "node:test";
import { fakeCallPage } from "./callHarness.mjs";
import { launch, profileDir, removeDir, startServer } from "./harness.mjs";

export const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC", "base64");
export const RED = [81, 90, 240];
export const BLUE = [41, 240, 110];

// Starts the page server before the file's tests and closes every page and the server after them.
// Answers `openCall(answers, path, { held, init })`, where `held` names commands whose answers
// are held back from the page's first call on and `init` runs in the page before its own
// scripts (to set what the page reads as it starts), and `origin()`, the server's address.
export function useCallPages() {
  let server;
  const opened = [];
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    for (const { context, dir } of opened) {
      await context.close().catch(() => undefined);
      removeDir(dir);
    }
    await server?.stop();
  });

  async function openCall(answers = {}, path = "/call.html?widgetId=w7", { held = [], init = null } = {}) {
    const dir = profileDir();
    const context = await launch(dir, { args: ["--enable-unsafe-swiftshader", "--use-angle=swiftshader", "--ignore-gpu-blocklist"] });
    opened.push({ context, dir });
    const fake = await fakeCallPage(context, {
      call_available: () => true,
      call_connect: () => "ada:DEV",
      call_set_input_volume: () => null,
      call_set_microphone: () => null,
      call_picture: () => new Uint8Array(0),
      call_picture_stop: () => null,
      call_disconnect: () => null,
      call_set_key: () => null,
      call_set_volume: () => null,
      "plugin:window|is_fullscreen": () => false,
      ...answers,
    });
    for (const name of held) fake.hold(name);
    if (init) await context.addInitScript(init);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.goto(`${server.origin}${path}`);
    return { context, page, fake, errors };
  }
  return { openCall, origin: () => server.origin };
}

export const joined = (page) => page.waitForSelector(".zorv-call-tile[data-identity='ada:DEV']", { timeout: 20_000 });
// Whether the speaking ring shows around a participant's tile: drawn, in a colour that is not transparent.
export const ring = (page, identity) => page.evaluate((id) => {
  const t = document.querySelector(`.zorv-call-tile[data-identity="${CSS.escape(id)}"]`);
  const style = getComputedStyle(t, "::after");
  return parseFloat(style.borderTopWidth) >= 2 && !/rgba\(.*, 0\)$|transparent/.test(style.borderTopColor);
}, identity);
export const tile = (page, identity) => page.evaluate((id) => {
  const t = document.querySelector(`.zorv-call-tile[data-identity="${CSS.escape(id)}"]`);
  return t ? { speaking: t.dataset.speaking, muted: t.dataset.muted, name: t.querySelector(".zorv-call-name-text").textContent, pictures: t.querySelectorAll("canvas").length } : null;
}, identity);
