// Two people talk through the stub homeserver: sign-in, an encrypted room, messages both ways, an
// image, typing and receipts, unread counts, a restart that keeps the session, and sign-out.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { localStorageText, png, sendText, signIn, startWorld, waitForRooms } from "./chatHarness.mjs";
import { outputDir } from "./harness.mjs";

let world;
before(async () => {
  world = await startWorld();
});
after(() => world?.stop());

test("two accounts talk in an encrypted room", { timeout: 170_000 }, async () => {
  const { server, hs } = world;
  const adaContext = await world.browser();
  const bobContext = await world.browser();
  let ada = await adaContext.newPage();
  const bob = await bobContext.newPage();
  const problems = [];
  for (const [who, page] of [["ada", ada], ["bob", bob]])
    page.on("pageerror", (error) => problems.push(`${who}: ${error.message}`));

  await signIn(ada, server.origin, hs.origin, "ada", "pw-ada");
  // Bob's new device still has its keys on their way when his room list shows: the room he joins
  // then must not get messages his device cannot read.
  hs.state.keysUploadDelay.set("@bob:zorv.test", 3_000);
  await signIn(bob, server.origin, hs.origin, "bob", "pw-bob");
  await waitForRooms(ada);
  await waitForRooms(bob);

  // Ada makes an encrypted room and invites Bob, who accepts.
  await ada.click("button[aria-label='New room']");
  await ada.fill("dialog input[name=name]", "Tea");
  await ada.fill("dialog input[name=invite]", "@bob:zorv.test");
  assert.equal(await ada.isChecked("dialog input[name=encrypted]"), true);
  await ada.click("dialog button:has-text('Create')");
  await ada.waitForSelector(".zorv-room-title:has-text('Tea')", { timeout: 20_000 });
  await bob.click(".zorv-invite button:has-text('Accept')", { timeout: 20_000 });
  await bob.waitForSelector(".zorv-room-title:has-text('Tea')", { timeout: 20_000 });

  // A message each way, readable on the other side; the server only saw ciphertext.
  await sendText(ada, "Hello Bob, secret tea at five");
  await bob.waitForSelector(".zorv-message .zorv-body:has-text('Hello Bob, secret tea at five')", { timeout: 30_000 });
  await sendText(bob, "Count me in");
  await ada.waitForSelector(".zorv-message .zorv-body:has-text('Count me in')", { timeout: 30_000 });
  const room = [...hs.state.rooms.values()].find((r) => r.state.get("m.room.name\u0000")?.content.name === "Tea");
  const sent = room.events.filter((e) => e.state_key === undefined);
  assert.ok(sent.length >= 2);
  assert.ok(sent.every((e) => e.type === "m.room.encrypted"), "only encrypted events reach the server");
  assert.ok(!JSON.stringify(room.events).includes("secret tea"));

  // Typing and receipts.
  await bob.fill(".zorv-composer-input", "typing away");
  await ada.waitForSelector(".zorv-typing:has-text('Bob is typing')", { timeout: 15_000 });
  await bob.fill(".zorv-composer-input", "");
  await ada.waitForSelector(".zorv-receipts:has-text('Seen by Bob')", { timeout: 15_000 });

  // An image from Bob, encrypted as an attachment, shown to Ada.
  await bob.setInputFiles(".zorv-composer input[type=file]", { name: "dot.png", mimeType: "image/png", buffer: png });
  await ada.waitForFunction(() => {
    const img = document.querySelector(".zorv-message img.zorv-image");
    return img?.complete && img.naturalWidth === 16;
  }, null, { timeout: 30_000 });
  assert.ok(room.events.some((e) => e.type === "m.room.encrypted" && e.sender === "@bob:zorv.test"));
  for (const item of hs.state.media.values()) assert.equal(item.bytes.includes(png.subarray(16, 29)), false, "the image is uploaded encrypted");

  // A reply and a reaction.
  const bobsMessage = ada.locator(".zorv-message:not(.zorv-own)", { hasText: "Count me in" });
  await bobsMessage.hover();
  await bobsMessage.locator("button:has-text('Reply')").click();
  await sendText(ada, "Great");
  await bob.waitForSelector(".zorv-message:has(.zorv-quote:has-text('Count me in')) .zorv-body:has-text('Great')", { timeout: 30_000 });
  await bobsMessage.hover();
  await bobsMessage.locator("button[title='React with 👍']").click();
  await bob.waitForSelector(".zorv-reaction:has-text('👍 1')", { timeout: 30_000 });

  // Unread counts: Bob writes in a second room while Ada looks elsewhere.
  await bob.click("button[aria-label='New room']");
  await bob.fill("dialog input[name=name]", "Plain");
  await bob.fill("dialog input[name=invite]", "@ada:zorv.test");
  await bob.uncheck("dialog input[name=encrypted]");
  await bob.click("dialog button:has-text('Create')");
  await bob.waitForSelector(".zorv-room-title:has-text('Plain')", { timeout: 20_000 });
  await ada.click(".zorv-invite button:has-text('Accept')", { timeout: 20_000 });
  await ada.waitForSelector(".zorv-room-title:has-text('Plain')", { timeout: 20_000 });
  await ada.click(".zorv-room-row:has-text('Tea')");
  await sendText(bob, "one");
  await sendText(bob, "two");
  await ada.waitForSelector(".zorv-room-row:has-text('Plain') .zorv-unread-count:has-text('2')", { timeout: 20_000 });
  assert.equal(await ada.title(), "(2) Zorv");
  await ada.screenshot({ path: `${outputDir}/ada-room.png` });
  await bob.screenshot({ path: `${outputDir}/bob-room.png` });

  // A restart keeps the session, and the encrypted room stays readable.
  await ada.close();
  ada = await adaContext.newPage();
  ada.on("pageerror", (error) => problems.push(`ada: ${error.message}`));
  await ada.goto(`${server.origin}/room/${encodeURIComponent(room.id)}`);
  await ada.waitForSelector(".zorv-message .zorv-body:has-text('Hello Bob, secret tea at five')", { timeout: 40_000 });
  await ada.waitForSelector(".zorv-message .zorv-body:has-text('Count me in')", { timeout: 20_000 });
  assert.equal(hs.state.logouts.length, 0);

  // Sign-out ends the session on the server and leaves no token in the page's storage.
  const bobToken = [...hs.state.tokens].find(([, who]) => who.userId === "@bob:zorv.test")[0];
  await bob.click("[data-zorv-sign-out]");
  // In encrypted rooms sign-out asks first.
  await bob.click("dialog[open]:has-text('Sign out?') [data-zorv-yes]");
  await bob.waitForSelector("#zorv-sign-in", { timeout: 20_000 });
  assert.deepEqual(hs.state.logouts.map((w) => w.userId), ["@bob:zorv.test"]);
  const kept = await localStorageText(bob);
  assert.equal(kept.includes(bobToken), false);
  assert.equal(kept.includes("@bob:zorv.test"), false, kept);
  assert.deepEqual(problems, []);
});
