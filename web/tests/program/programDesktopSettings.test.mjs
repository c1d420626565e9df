// The desktop settings as a user meets them in the program: a global shortcut picked by pressing
// it in the page works while any window has the focus, and start with the system is switched.
// The test runs on a display and session bus of its own (isolated-display): the key press
// reaches only this program's grab.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { startHomeserver } from "../../../tests/homeserver/server.mjs";
import { signIn, startKeyring, startProgram, until } from "./programHarness.mjs";

const soon = (ms = 20_000) => Date.now() + ms;

test("a shortcut picked in the settings works in every window; start with the system", { timeout: 100_000 }, async () => {
  // No global shortcut fires while a keyring's prompt holds the keyboard.
  const keyring = await startKeyring(process.env.DBUS_SESSION_BUS_ADDRESS);
  const hs = await startHomeserver({ users: [["ada", "pw-ada"]] });
  const program = await startProgram({ QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${hs.spki}` });
  let page;
  try {
    page = await program.page();
    await signIn(page, hs.origin, "ada", "pw-ada");
    await until(async () => await page.evaluate("!!document.querySelector('[data-zorv-settings]')"), soon(40_000), "the settings link");
    await page.evaluate("document.querySelector('[data-zorv-settings]').click()");
    await until(async () => await page.evaluate("!!document.querySelector('[data-shortcut=mute]')"), soon(), "the shortcuts");

    // Picking: Control+Alt+M pressed in the page becomes the key text the native side registers.
    await page.evaluate(`(() => {
      window.__shortcuts = [];
      window.__ZORV__.listen("zorv://shortcut", (e) => window.__shortcuts.push(e.payload));
      document.querySelector("[data-shortcut=mute]").click();
    })()`);
    const button = "document.querySelector('[data-shortcut=mute]')?.textContent";
    await until(async () => (await page.evaluate(button)) === "Press a key…", soon(), "the capture");
    await page.evaluate(`window.dispatchEvent(new KeyboardEvent("keydown", { key: "µ", code: "KeyM", ctrlKey: true, altKey: true }))`);
    // The list is drawn again only once the native side answered: its warning, if any, is there.
    await until(async () => (await page.evaluate(button)) === "Control+Alt+KeyM", soon(), "the picked key");
    assert.equal(await page.evaluate("document.querySelector('.zorv-settings .zorv-error')?.textContent ?? null"), null);

    // The native side registers the text the page made: the real parser and the X grab take it.
    const stored = await page.evaluate("localStorage.getItem('zorv-global-shortcuts')");
    assert.equal(stored, JSON.stringify({ mute: "Control+Alt+KeyM" }));
    const notSet = await page.evaluate(`window.__ZORV__.invoke("set_shortcuts", { shortcuts: ${stored} }).then((r) => JSON.stringify(r))`);
    assert.equal(notSet, "[]");

    // The X server hands the key to the program's grab, whichever window has the focus.
    execFileSync("xdotool", ["key", "ctrl+alt+m"]);
    await until(async () => (await page.evaluate("window.__shortcuts.join()")) === "mute", soon(), "the shortcut event");

    // Start with the system: off at first; on writes the desktop's autostart entry, off removes it.
    const autostart = join(program.home, "config", "autostart");
    const entries = () => (existsSync(autostart) ? readdirSync(autostart) : []);
    const box = "document.querySelector('[data-zorv-autostart]')";
    await until(async () => await page.evaluate(`${box} && !${box}.disabled`), soon(), "the autostart switch");
    assert.equal(await page.evaluate(`${box}.checked`), false);
    await page.evaluate(`${box}.click()`);
    await until(async () => entries().length === 1, soon(), "the autostart entry");
    assert.match(readFileSync(join(autostart, entries()[0]), "utf8"), /^Exec=.*--hidden$/m);
    await until(async () => await page.evaluate(`!${box}.disabled`), soon(), "the switch after the change");
    await page.evaluate(`${box}.click()`);
    await until(async () => entries().length === 0, soon(), "the entry removed");
  } finally {
    page?.close();
    await program.stop();
    await hs.stop();
    await keyring.stop();
  }
});
