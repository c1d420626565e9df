// What signing out and a failing store of secrets cost, said before it happens: sign-out asks
// first in an account with encrypted rooms; a session the system's keychain cannot take stays in
// memory, the window says so, and only the person's choice keeps it on this computer.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fakeDesktop, localStorageText, signIn, startWorld, waitForRooms } from "./chatHarness.mjs";

let world;
before(async () => {
  world = await startWorld([["ada", "pw-ada"], ["bob", "pw-bob"], ["cy", "pw-cy"]]);
});
after(() => world?.stop());

// A room `user` is in, made on the server directly; encrypted when asked.
function seedRoom(state, user, name, encrypted) {
  const room = state.newRoom();
  state.append(room, user, "m.room.create", { creator: user, room_version: "10" }, { stateKey: "" });
  state.append(room, user, "m.room.member", { membership: "join" }, { stateKey: user });
  state.append(room, user, "m.room.name", { name }, { stateKey: "" });
  if (encrypted) state.append(room, user, "m.room.encryption", { algorithm: "m.megolm.v1.aes-sha2" }, { stateKey: "" });
  return room;
}

const signedOut = (hs, userId) => hs.state.logouts.some((w) => w.userId === userId);

test("sign-out warns once where encrypted history would be lost; cancel keeps the session", { timeout: 120_000 }, async () => {
  const { server, hs } = world;
  seedRoom(hs.state, "@ada:zorv.test", "Secrets", true);
  seedRoom(hs.state, "@bob:zorv.test", "Open notes", false);
  const cases = [
    { user: "ada", warned: true },
    { user: "bob", warned: false },
  ];
  for (const { user, warned } of cases) {
    const userId = `@${user}:zorv.test`;
    const page = await (await world.browser()).newPage();
    await signIn(page, server.origin, hs.origin, user, `pw-${user}`);
    await waitForRooms(page);
    await page.waitForSelector(".zorv-room-row", { timeout: 20_000 });
    if (warned) {
      await page.click("[data-zorv-sign-out]");
      const dialog = await page.waitForSelector("dialog[open]:has-text('Sign out?')", { timeout: 10_000 });
      assert.match(await dialog.textContent(), /encrypted history you have here can no longer be read/);
      await page.click("dialog[open] [data-zorv-no]");
      await page.waitForSelector("dialog[open]", { state: "detached" });
      assert.ok(await page.$("#zorv-main"), `${user} is still signed in`);
      assert.equal(signedOut(hs, userId), false);
      assert.equal(await page.evaluate(() => Object.keys(JSON.parse(localStorage.getItem("mx_session_v3"))).length), 1);
      await page.click("[data-zorv-sign-out]");
      await page.click("dialog[open]:has-text('Sign out?') [data-zorv-yes]");
    } else {
      await page.click("[data-zorv-sign-out]");
    }
    await page.waitForSelector("#zorv-sign-in", { timeout: 20_000 });
    assert.equal(signedOut(hs, userId), true, `${user} signed out on the server`);
    assert.equal(await page.evaluate(() => document.querySelectorAll("dialog").length), 0, "asked once, no dialog left");
    await page.close();
  }
});

test("without the system's keychain the session stays in memory until its person chooses otherwise", { timeout: 150_000 }, async () => {
  const { server, hs } = world;
  seedRoom(hs.state, "@cy:zorv.test", "Cy's room", false);
  const context = await world.browser();
  const refused = "Couldn't access platform secure storage: The name org.freedesktop.secrets was not provided by any .service files";
  const fail = () => {
    throw new Error(refused);
  };
  const desktop = await fakeDesktop(context, { session_secret_get: fail, session_secret_set: fail, session_secret_delete: fail });
  const tokens = () => [...hs.state.tokens].filter(([, who]) => who.userId === "@cy:zorv.test").map(([token]) => token);
  const entry = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("mx_session_v3") ?? "{}")["@cy:zorv.test"] ?? null);

  let page = await context.newPage();
  await signIn(page, server.origin, hs.origin, "cy", "pw-cy");
  await waitForRooms(page);
  const notice = await page.waitForSelector(".zorv-store-notice", { timeout: 20_000 });
  assert.match(await notice.textContent(), /You will have to sign in again after a restart/);
  // The program tells the page why; the notice names it.
  await desktop.emit(page, "zorv://secret-store-unavailable", refused);
  await page.waitForSelector(`.zorv-store-notice .zorv-store-error:has-text("org.freedesktop.secrets")`);
  assert.equal((await entry(page)).secrets, "memory");
  const [firstToken] = tokens();
  assert.ok(firstToken);
  assert.equal((await localStorageText(page)).includes(firstToken), false, "no token in localStorage");
  // The window stays usable beside the notice.
  await page.click(".zorv-room-row");
  await page.waitForSelector(".zorv-room-title:has-text(\"Cy's room\")", { timeout: 20_000 });
  // Declined, it stays away for this session, whatever the program says again.
  await page.click(".zorv-store-notice button:has-text('Not now')");
  await desktop.emit(page, "zorv://secret-store-unavailable", refused);
  assert.equal(await page.$(".zorv-store-notice"), null);
  assert.equal((await entry(page)).secrets, "memory");

  // A restart without the choice: signed out, and told why.
  await page.close();
  page = await context.newPage();
  await page.goto(`${server.origin}/`);
  await page.waitForSelector("#zorv-sign-in-error:has-text('kept in memory only')", { timeout: 30_000 });
  assert.equal(await entry(page), null);
  assert.equal(await page.$(".zorv-store-notice"), null);

  // Signed in again, the person chooses to stay signed in: the whole entry is kept.
  await signIn(page, server.origin, hs.origin, "cy", "pw-cy");
  await waitForRooms(page);
  await page.click(".zorv-store-notice button:has-text('Stay signed in, stored unprotected on this computer')", { timeout: 20_000 });
  await page.waitForSelector(".zorv-store-notice", { state: "detached" });
  const chosen = await entry(page);
  assert.equal(chosen.secrets, "unprotected");
  assert.ok(tokens().includes(chosen.session.accessToken));
  assert.equal(typeof chosen.passphrase, "string");

  // A restart stays signed in, and asks nothing.
  await page.close();
  page = await context.newPage();
  await page.goto(`${server.origin}/`);
  await waitForRooms(page);
  assert.equal(await page.$("#zorv-sign-in"), null);
  assert.equal(await page.$(".zorv-store-notice"), null);
  assert.equal(desktop.named("session_secret_set").length >= 2, true);
});
