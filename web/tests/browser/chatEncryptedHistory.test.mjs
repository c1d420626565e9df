// Signing in again on another computer, without a key backup: the account's own earlier messages
// in an encrypted room say plainly that their keys are not on this device, in the timeline and in
// the room list; a message that arrives without encryption in the encrypted room is marked.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { sendText, signIn, startWorld, waitForRooms } from "./chatHarness.mjs";
import { outputDir } from "./harness.mjs";

let world;
before(async () => {
  world = await startWorld();
});
after(() => world?.stop());

const bob = "@bob:zorv.test";

test("own history from before this device says its keys are not here; an unencrypted message is marked", { timeout: 170_000 }, async () => {
  const { server, hs } = world;
  const problems = [];
  const watch = (page) => page.on("pageerror", (error) => problems.push(error.message));

  // On the first computer Ada makes an encrypted room and writes in it.
  const first = await world.browser();
  const before = await first.newPage();
  watch(before);
  await signIn(before, server.origin, hs.origin, "ada", "pw-ada");
  await waitForRooms(before);
  await before.click("button[aria-label='New room']");
  await before.fill("dialog input[name=name]", "Diary");
  assert.equal(await before.isChecked("dialog input[name=encrypted]"), true);
  await before.click("dialog button:has-text('Create')");
  await before.waitForSelector(".zorv-room-title:has-text('Diary')", { timeout: 20_000 });
  await sendText(before, "Written on the first computer");
  await before.waitForSelector(".zorv-message.zorv-own:has-text('Written on the first computer'):not(:has(.zorv-sending))", { timeout: 30_000 });
  const room = [...hs.state.rooms.values()].find((r) => r.state.get("m.room.name\u0000")?.content.name === "Diary");
  assert.ok(room.events.some((e) => e.type === "m.room.encrypted" && e.sender === "@ada:zorv.test"));
  // That computer is gone: nothing of it can hand its keys over.
  await first.close();

  // On a new computer (a new device, and the server keeps no key backup) Ada signs in again.
  const page = await (await world.browser()).newPage();
  watch(page);
  await signIn(page, server.origin, hs.origin, "ada", "pw-ada");
  await waitForRooms(page);
  const row = `.zorv-room-row[data-room-id="${room.id}"]`;
  await page.waitForSelector(`${row} .zorv-row-preview:has-text('not on this device')`, { timeout: 40_000 });
  assert.equal(await page.textContent(`${row} .zorv-row-preview`), "Ada: Encrypted message, its keys are not on this device");
  await page.click(row);
  const old = page.locator(".zorv-message.zorv-own .zorv-undecryptable");
  await old.waitFor({ timeout: 20_000 });
  assert.equal(await old.textContent(), "The keys of this message are not on this device: it was sent before you signed in here, and there is no key backup to bring them.");

  // A message that came in the clear, although the room is encrypted, says so; encrypted ones,
  // the old unreadable one and a new one from this device, do not.
  hs.state.append(room, bob, "m.room.member", { membership: "join", displayname: "Bob" }, { stateKey: bob });
  hs.state.append(room, bob, "m.room.message", { msgtype: "m.text", body: "Sent in the clear" });
  const plain = page.locator(".zorv-message", { hasText: "Sent in the clear" });
  await plain.waitFor({ timeout: 20_000 });
  const mark = plain.locator("[data-zorv-unencrypted]");
  assert.equal(await mark.textContent(), " Not encrypted");
  assert.equal(await mark.getAttribute("aria-label"), "Not encrypted: this message came without end-to-end encryption, although the room is encrypted");
  await sendText(page, "Written on the new computer");
  await page.waitForSelector(".zorv-message.zorv-own:has-text('Written on the new computer'):not(:has(.zorv-sending))", { timeout: 30_000 });
  assert.equal(room.events.filter((e) => e.type === "m.room.message").length, 1, "only Bob's message went unencrypted");
  assert.equal(await page.locator("[data-zorv-unencrypted]").count(), 1);
  await page.screenshot({ path: `${outputDir}/new-computer.png` });
  assert.deepEqual(problems, []);
});
