// The client inside the desktop program (its page bridge stood in for): sign-in errors, secrets
// in the credential store read back after a restart, deep links, other programs' requests, the
// badge, and sign-out.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fakeDesktop, localStorageText, sendText, signIn, startWorld, waitForRooms } from "./chatHarness.mjs";

let world;
before(async () => {
  world = await startWorld();
});
after(() => world?.stop());

test("sign-in errors say what went wrong; the first field has the focus", { timeout: 90_000 }, async () => {
  const { server, hs } = world;
  const page = await (await world.browser()).newPage();
  await page.goto(`${server.origin}/`);
  await page.waitForSelector("#zorv-sign-in", { timeout: 30_000 });
  assert.equal(await page.evaluate(() => document.activeElement?.id), "zorv-sign-in-user");

  await signIn(page, server.origin, "https://127.0.0.1:9", "ada", "pw-ada");
  await page.waitForSelector("#zorv-sign-in-error:has-text('could not be reached')", { timeout: 30_000 });
  assert.equal(await page.textContent("#zorv-sign-in-error"), "The server at 127.0.0.1:9 could not be reached. Check the address and your connection.");

  await signIn(page, server.origin, hs.origin, "ada", "wrong");
  await page.waitForSelector("#zorv-sign-in-error:has-text('Wrong')", { timeout: 30_000 });
  assert.equal(await page.textContent("#zorv-sign-in-error"), "Wrong user name or password.");
  assert.equal(await page.evaluate(() => localStorage.getItem("mx_session_v3")), null);
});

test("single sign-on through the identity provider's window", { timeout: 90_000 }, async () => {
  const { server, hs } = world;
  const page = await (await world.browser()).newPage();
  await page.goto(`${server.origin}/`);
  await page.waitForSelector("#zorv-sign-in", { timeout: 30_000 });
  await page.fill("#zorv-sign-in-homeserver", hs.origin);
  await page.click("#zorv-sign-in-sso");
  await page.waitForSelector("#zorv-sign-in-error:has-text('does not offer single sign-on')", { timeout: 20_000 });

  hs.state.ssoUser = "bob";
  const popup = page.waitForEvent("popup");
  await page.click("#zorv-sign-in-sso");
  const provider = await popup;
  await provider.waitForEvent("close", { timeout: 30_000 });
  await waitForRooms(page);
  assert.equal(await page.textContent(".zorv-account"), "@bob:zorv.test");
  hs.state.ssoUser = null;

  // The server ends the session on its side: the page says so and forgets the account.
  for (const [token, who] of hs.state.tokens) if (who.userId === "@bob:zorv.test") hs.state.tokens.delete(token);
  hs.state.bump();
  await page.waitForSelector("#zorv-sign-in-error:has-text('You were signed out on the server. Sign in again.')", { timeout: 30_000 });
  assert.equal(await page.evaluate(() => localStorage.getItem("mx_session_v3")), null);
});

test("inside the program: secrets in the credential store, restart, deep link, requests, sign-out", { timeout: 150_000 }, async () => {
  const { server, hs } = world;
  const context = await world.browser();
  const desktop = await fakeDesktop(context, {
    set_badge: () => null,
    ipc_state: () => null,
    ipc_reply: () => null,
    set_close_to_tray: () => null,
    save_file: () => "notes (1).txt",
    reveal_saved: () => null,
    set_shortcuts: ({ shortcuts }) => Object.keys(shortcuts).filter((id) => id === "deafen"),
    ipc_apps: () => (apps.length ? [{ id: "a1", name: "Stream Deck", icon: null, program: "/usr/bin/deck", scopes: ["voice.read", "voice.mute"], created: "2026-12-01T10:00:00Z" }] : []),
    ipc_revoke: ({ id }) => void apps.splice(apps.indexOf(id), 1) ?? null,
  });
  const apps = ["a1"];
  let page = await context.newPage();
  const problems = [];
  context.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  context.on("weberror", (e) => problems.push(e.error().message));
  await signIn(page, server.origin, hs.origin, "ada", "pw-ada");
  await waitForRooms(page);
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains("zorv-desktop")));

  // The token and passphrase are in the credential store; localStorage keeps the marked entry.
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("mx_session_v3"))["@ada:zorv.test"].secrets === "keychain");
  const secret = JSON.parse(desktop.store.get("@ada:zorv.test"));
  assert.deepEqual(Object.keys(secret), ["accessToken", "refreshToken", "passphrase"]);
  assert.ok(hs.state.tokens.has(secret.accessToken));
  assert.equal((await localStorageText(page)).includes(secret.accessToken), false);
  assert.equal((await localStorageText(page)).includes(secret.passphrase), false);

  // A room with a message, then a restart: the session comes back from the credential store.
  await page.click("button[aria-label='New room']");
  await page.fill("dialog input[name=name]", "Notes");
  await page.click("dialog button:has-text('Create')");
  await page.waitForSelector(".zorv-room-title:has-text('Notes')", { timeout: 20_000 });
  await sendText(page, "kept across restarts");
  await page.waitForSelector(".zorv-message:has-text('kept across restarts'):not(:has(.zorv-sending))", { timeout: 20_000 });
  const roomId = await page.getAttribute(".zorv-room", "data-room-id");

  // Keyboard: from the timeline, Up reaches the newest message and its tools.
  await page.focus(".zorv-timeline");
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("zorv-message")), true);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.includes("kept across restarts")), true);
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.closest(".zorv-message-tools") !== null), true);

  // A file in the encrypted room is saved through the program's save dialog.
  await page.setInputFiles(".zorv-composer input[type=file]", { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("tea, biscuits") });
  await page.click(".zorv-file:has-text('notes.txt')", { timeout: 20_000 });
  await page.waitForSelector(".zorv-notice:has-text('Saved notes (1).txt')", { timeout: 20_000 });
  const [saved] = desktop.withOptions("save_file");
  assert.equal(Buffer.from(saved.args.bytes).toString(), "tea, biscuits");
  assert.deepEqual(saved.options, { headers: { "x-zorv-filename": "notes.txt" } });
  await page.click(".zorv-notice button:has-text('Show in folder')");
  for (let i = 0; i < 50 && desktop.named("reveal_saved").length === 0; i += 1) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(desktop.named("reveal_saved"), [{}]);
  await page.waitForFunction(() => JSON.parse(localStorage.getItem("zorv-shell") ?? "{}").rows?.length === 1, null, { timeout: 15_000 });
  const shell = JSON.parse(await page.evaluate(() => localStorage.getItem("zorv-shell")));
  await page.close();
  page = await context.newPage();
  // The rooms arrive late: meanwhile the placeholder shows the names kept in the start cache.
  assert.equal(shell.v, 2);
  assert.equal(JSON.stringify(shell).includes("Notes"), false);
  // They arrive once the names have shown: on a busy machine the names may take longer than any
  // fixed delay, and the rooms drawn first would take the placeholder away unnamed.
  let namesShown;
  const shown = new Promise((resolve) => (namesShown = resolve));
  await page.route(`${hs.origin}/**`, async (route) => {
    await shown;
    // A long poll still held here when the page moves on is already answered or gone: dropping it is fine.
    await route.continue().catch(() => {});
  });
  await page.goto(`${server.origin}/`);
  try {
    await page.waitForSelector("#zorv-placeholder [data-row='0']:has-text('Notes')", { timeout: 20_000 });
  } finally {
    namesShown();
  }
  await waitForRooms(page);
  await page.unroute(`${hs.origin}/**`);
  assert.ok(desktop.named("session_secret_get").some((a) => a.userId === "@ada:zorv.test"));
  assert.equal(await page.$(".zorv-room"), null);

  // A deep link to the room opens it; one to anything else is ignored.
  assert.ok((await desktop.emit(page, "zorv://open", "zorv://settings/whatever")) > 0);
  await desktop.emit(page, "zorv://open", `zorv://room/${encodeURIComponent(roomId)}`);
  await page.waitForSelector(".zorv-message:has-text('kept across restarts')", { timeout: 20_000 });
  assert.equal(new URL(page.url()).pathname, `/room/${encodeURIComponent(roomId)}`);

  // Another program's requests are answered through ipc_reply.
  await desktop.emit(page, "zorv://ipc-call", { id: "r1", method: "voice.setMuted", params: {} });
  await desktop.emit(page, "zorv://ipc-call", { id: "r2", method: "voice.leave", params: {} });
  await desktop.emit(page, "zorv://ipc-call", { id: "r3", method: "voice.fly", params: {} });
  await page.waitForFunction(() => true);
  for (let i = 0; i < 50 && desktop.named("ipc_reply").length < 3; i += 1) await new Promise((r) => setTimeout(r, 100));
  const replies = Object.fromEntries(desktop.named("ipc_reply").map((r) => [r.id, r]));
  assert.deepEqual(replies.r1, { id: "r1", result: { inCall: false, muted: true, deafened: false, sharing: false }, error: null });
  assert.deepEqual(replies.r2, { id: "r2", result: null, error: "not in a call" });
  assert.deepEqual(replies.r3, { id: "r3", result: null, error: "voice.fly is not known here" });
  assert.ok(desktop.named("ipc_state").length >= 1);
  assert.ok(desktop.named("set_badge").length >= 1);
  for (const name of ["set_close_to_tray", "set_tray_texts", "set_webview_language"]) assert.ok(desktop.named(name).length >= 1, name);

  // Settings: closing to the tray, shortcuts, connected programs.
  await page.evaluate(() => localStorage.setItem("zorv-global-shortcuts", JSON.stringify({ mute: "Control+Alt+KeyM", deafen: "Control+Alt+KeyD" })));
  await page.click("[data-zorv-settings]");
  await page.waitForSelector("dialog.zorv-settings :text('Stream Deck')");
  assert.deepEqual(desktop.named("set_shortcuts").at(-1), { shortcuts: { mute: "Control+Alt+KeyM", deafen: "Control+Alt+KeyD" } });
  await page.waitForSelector("dialog.zorv-settings .zorv-settings-row:has-text('Deafen or undeafen') .zorv-error");
  assert.ok(await page.isVisible("dialog.zorv-settings :text('Mute and unmute you, deafen and undeafen you')"));
  await page.uncheck("dialog.zorv-settings input[type=checkbox]");
  assert.deepEqual(desktop.named("set_close_to_tray").at(-1), { on: false });
  assert.equal(await page.evaluate(() => localStorage.getItem("zorv-close-to-tray")), "false");
  page.once("dialog", (question) => {
    assert.equal(question.message(), "Revoke access for Stream Deck?");
    void question.accept();
  });
  await page.click("dialog.zorv-settings button:has-text('Revoke')");
  await page.waitForSelector("dialog.zorv-settings :text('No programs are connected.')");
  assert.deepEqual(desktop.named("ipc_revoke"), [{ id: "a1" }]);
  await page.click("dialog.zorv-settings button:has-text('Close')");

  // Sign-out: the server ends the session and the credential goes.
  await page.click("[data-zorv-sign-out]");
  // In encrypted rooms sign-out asks first.
  await page.click("dialog[open]:has-text('Sign out?') [data-zorv-yes]");
  await page.waitForSelector("#zorv-sign-in", { timeout: 20_000 }).catch(async (e) => {
    console.log(problems, await page.evaluate(() => document.body.innerText), hs.state.log.slice(-5));
    throw e;
  });
  assert.deepEqual(hs.state.logouts.map((w) => w.userId), ["@ada:zorv.test"]);
  for (let i = 0; i < 50 && desktop.store.size > 0; i += 1) await new Promise((r) => setTimeout(r, 100));
  assert.equal(desktop.store.size, 0);
  assert.equal(await page.evaluate(() => localStorage.getItem("mx_session_v3")), null);
});
