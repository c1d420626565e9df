// The program on a session bus where no keyring service is, nor can be started: a sign-in keeps
// its access token and store passphrase in memory only, and no file under the program's folders
// (localStorage, IndexedDB, caches, logs) ever holds them; a restart signs in again, told why; the
// person's explicit choice keeps the session on this computer, and a restart then stays signed in.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { startHomeserver } from "../../../tests/homeserver/server.mjs";
import { removeDir } from "../browser/harness.mjs";
import { filesHolding, privateSessionBus, signIn, snapshot, startProgram, until } from "./programHarness.mjs";

test("without a keyring nothing secret reaches the disk unless chosen", { timeout: 280_000 }, async () => {
  const folder = mkdtempSync(join(tmpdir(), "zorv-no-keyring-"));
  const home = join(folder, "home");
  const bus = await privateSessionBus(folder);
  const hs = await startHomeserver({ users: [["ada", "pw-ada"]] });
  const room = hs.state.newRoom();
  const ada = "@ada:zorv.test";
  hs.state.append(room, ada, "m.room.create", { creator: ada, room_version: "10" }, { stateKey: "" });
  hs.state.append(room, ada, "m.room.member", { membership: "join" }, { stateKey: ada });
  hs.state.append(room, ada, "m.room.name", { name: "Notes" }, { stateKey: "" });
  const env = { DBUS_SESSION_BUS_ADDRESS: bus.address, QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${hs.spki}` };
  const tokens = () => [...hs.state.tokens].filter(([, who]) => who.userId === ada).map(([token]) => token);
  const keptText = (page) => page.evaluate("localStorage.getItem('mx_session_v3')");
  const entry = async (page) => JSON.parse((await keptText(page)) ?? "{}")[ada] ?? null;
  // Waits until the files hold what the page's localStorage holds now, so every earlier write is on
  // disk. The engine spaces its writes out to about one a minute, so this may take that long; and
  // what it has not written when the program ends is lost.
  const onDisk = async (page) => {
    const text = await keptText(page);
    await until(async () => filesHolding(snapshot(home), text).length > 0, Date.now() + 150_000, "localStorage on disk");
  };
  let program = null;
  let page = null;
  const run = async () => {
    program = await startProgram(env, { home });
    page = await program.page();
  };
  const stop = async () => {
    page?.close();
    await program.stop();
    assert.equal(program.child.exitCode, 0, "the program ended by itself, its storage written out");
    program = null;
  };
  const signedInWithNotice = async () => {
    await signIn(page, hs.origin, "ada", "pw-ada");
    await until(async () => await page.evaluate("!!document.querySelector('a.zorv-room-row')"), Date.now() + 40_000, "the room list");
    await until(async () => (await entry(page))?.secrets === "memory", Date.now() + 20_000, "the session held in memory");
    // The window says why, in the program's own words from its event.
    await until(async () => /Couldn't access platform secure storage/.test(await page.evaluate(
      "document.querySelector('.zorv-store-notice .zorv-store-error')?.textContent ?? ''")), Date.now() + 20_000, "the notice");
  };
  try {
    // A sign-in, held in memory; the program closes without the choice.
    await run();
    await signedInWithNotice();
    const [firstToken] = tokens();
    await onDisk(page);
    const firstRun = snapshot(home);
    await stop();
    const afterFirstRun = snapshot(home);
    assert.ok(afterFirstRun.size > 10, "the profile's files are there to search");
    for (const files of [firstRun, afterFirstRun]) {
      assert.deepEqual(filesHolding(files, firstToken), []);
      // Nor a kept entry with its passphrase, whatever that was.
      assert.deepEqual(filesHolding(files, '"passphrase":"'), []);
    }

    // The next start: sign in again, told why.
    await run();
    await until(async () => /kept in memory only/.test(await page.evaluate("document.getElementById('zorv-sign-in-error')?.textContent ?? ''")),
      Date.now() + 40_000, "the sign-in form saying why");
    assert.equal(await entry(page), null);
    await signedInWithNotice();
    await onDisk(page);
    const whileRunning = snapshot(home);

    // The choice writes the whole entry; the files searched before it held none of it.
    await page.evaluate(`[...document.querySelectorAll(".zorv-store-notice button")]
      .find((b) => b.textContent === "Stay signed in, stored unprotected on this computer").click()`);
    await until(async () => (await entry(page))?.secrets === "unprotected", Date.now() + 10_000, "the chosen entry");
    const chosen = await entry(page);
    assert.ok(tokens().includes(chosen.session.accessToken));
    for (const secret of [firstToken, chosen.session.accessToken, chosen.passphrase]) {
      assert.ok(secret.length >= 16);
      assert.deepEqual(filesHolding(whileRunning, secret), [], "before the choice no file holds a secret");
    }
    await onDisk(page);
    await stop();

    // Chosen, a restart stays signed in and asks nothing.
    await run();
    await until(async () => await page.evaluate("!!document.querySelector('a.zorv-room-row')"), Date.now() + 40_000, "the room list after the restart");
    assert.equal(await page.evaluate("!!document.querySelector('#zorv-sign-in, .zorv-store-notice')"), false);
    assert.equal((await entry(page)).session.accessToken, chosen.session.accessToken);
    await stop();
  } finally {
    page?.close();
    await program?.stop();
    await hs.stop();
    bus.stop();
    removeDir(folder);
  }
});
