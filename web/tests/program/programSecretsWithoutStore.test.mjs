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

// A session bus where no keyring is, the stub homeserver with Ada, and a home folder for the
// program; `body` gets them with the program's environment, and all is stopped afterwards.
async function withoutKeyring(body) {
  const folder = mkdtempSync(join(tmpdir(), "zorv-no-keyring-"));
  const bus = await privateSessionBus(folder);
  const hs = await startHomeserver({ users: [["ada", "pw-ada"]] });
  const env = { DBUS_SESSION_BUS_ADDRESS: bus.address, QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${hs.spki}` };
  const running = { program: null, page: null };
  try {
    await body({ hs, env, home: join(folder, "home"), running });
  } finally {
    running.page?.close();
    await running.program?.stop();
    await hs.stop();
    bus.stop();
    removeDir(folder);
  }
}

test("without a keyring nothing secret reaches the disk unless chosen", { timeout: 280_000 }, () => withoutKeyring(async ({ hs, env, home, running }) => {
  const room = hs.state.newRoom();
  const ada = "@ada:zorv.test";
  hs.state.append(room, ada, "m.room.create", { creator: ada, room_version: "10" }, { stateKey: "" });
  hs.state.append(room, ada, "m.room.member", { membership: "join" }, { stateKey: ada });
  hs.state.append(room, ada, "m.room.name", { name: "Notes" }, { stateKey: "" });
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
  let page = null;
  const run = async () => {
    running.program = await startProgram(env, { home });
    page = running.page = await running.program.page();
  };
  const stop = async () => {
    page?.close();
    const { program } = running;
    running.program = running.page = null;
    await program.stop();
    assert.equal(program.child.exitCode, 0, "the program ended by itself, its storage written out");
  };
  const signedInWithNotice = async () => {
    await signIn(page, hs.origin, "ada", "pw-ada");
    await until(async () => await page.evaluate("!!document.querySelector('a.zorv-room-row')"), Date.now() + 40_000, "the room list");
    await until(async () => (await entry(page))?.secrets === "memory", Date.now() + 20_000, "the session held in memory");
    // The window says why, in the program's own words from its event.
    await until(async () => /Couldn't access platform secure storage/.test(await page.evaluate(
      "document.querySelector('.zorv-store-notice .zorv-store-error')?.textContent ?? ''")), Date.now() + 20_000, "the notice");
  };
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
}));

// A program ended at once right after a sign-in, before the webview wrote its localStorage out,
// has lost the session: the next sign-in form is at the homeserver signed in to, not the default.
test("the sign-in form after a lost session is at the last homeserver", { timeout: 120_000 }, (t) => withoutKeyring(async ({ hs, env, home, running }) => {
  running.program = await startProgram(env, { home });
  const page = await running.program.page();
  await signIn(page, hs.origin, "ada", "pw-ada");
  await until(async () => await page.evaluate("!!document.querySelector('#zorv-main')"), Date.now() + 40_000, "signed in");
  page.close();
  // Ended at once (a crash, the desktop session ending), before the webview wrote out its data.
  const ended = new Promise((resolve) => running.program.child.once("exit", resolve));
  running.program.child.kill("SIGKILL");
  await ended;
  running.program = await startProgram(env, { home });
  const again = running.page = await running.program.page();
  await until(async () => await again.evaluate("!!document.querySelector('#zorv-sign-in')"), Date.now() + 40_000, "the sign-in form");
  await until(async () => (await again.evaluate("document.getElementById('zorv-sign-in-homeserver').value")) === hs.origin,
    Date.now() + 10_000, "the last homeserver in the form");
  t.diagnostic(`localStorage kept it too: ${await again.evaluate("localStorage.getItem('zorv-last-homeserver') !== null")}`);
}));
