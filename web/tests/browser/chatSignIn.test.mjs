// Sign-ins: one whose server fails the push rules once, asked while the account's stores open (the
// sync asks again and the room list comes); one whose crypto module is held back, so that the rooms
// come while it starts (from one first sync, asked ahead; a message written meanwhile in an
// encrypted room goes out encrypted once it is up, and the messages that came before are
// decrypted then).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { sendText, signIn, startWorld, waitForRooms } from "./chatHarness.mjs";

let world;
before(async () => {
  world = await startWorld();
});
after(() => world?.stop());

test("a push-rules answer that fails at the sign-in is asked again and the rooms come", { timeout: 90_000 }, async () => {
  const { server, hs } = world;
  const ada = "@ada:zorv.test";
  const room = hs.state.newRoom();
  hs.state.append(room, ada, "m.room.create", { creator: ada, room_version: "10" }, { stateKey: "" });
  hs.state.append(room, ada, "m.room.member", { membership: "join" }, { stateKey: ada });
  hs.state.append(room, ada, "m.room.name", { name: "Plans" }, { stateKey: "" });
  const context = await world.browser();
  let asked = 0;
  await context.route((url) => url.pathname === "/_matrix/client/v3/pushrules/", (route) => {
    if (route.request().method() !== "GET") return route.continue();
    asked += 1;
    if (asked > 1) return route.continue();
    return route.fulfill({ status: 500, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" },
      body: JSON.stringify({ errcode: "M_UNKNOWN", error: "Busy" }) });
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await signIn(page, server.origin, hs.origin, "ada", "pw-ada");
  await waitForRooms(page);
  await page.waitForSelector(".zorv-room-row:has-text('Plans')", { timeout: 30_000 });
  assert.ok(asked >= 2, `asked ${asked} times`);
  assert.deepEqual(problems, []);
});

test("the rooms come while the crypto starts, and it reads and writes the encrypted room once it is up", { timeout: 150_000 }, async () => {
  const { server, hs } = world;
  const bob = await (await world.browser()).newPage();
  await signIn(bob, server.origin, hs.origin, "bob", "pw-bob");
  await waitForRooms(bob);
  await bob.click("button[aria-label='New room']");
  await bob.fill("dialog input[name=name]", "Tea");
  await bob.fill("dialog input[name=invite]", "@ada:zorv.test");
  await bob.click("dialog button:has-text('Create')");
  await bob.waitForSelector(".zorv-room-title:has-text('Tea')", { timeout: 20_000 });
  await sendText(bob, "Before you came");
  await bob.waitForSelector(".zorv-message .zorv-body:has-text('Before you came')", { timeout: 20_000 });
  const room = [...hs.state.rooms.values()].find((r) => r.state.get("m.room.name\u0000")?.content.name === "Tea");
  hs.state.append(room, "@ada:zorv.test", "m.room.member", { membership: "join", displayname: "Ada" }, { stateKey: "@ada:zorv.test" });

  // The page's first download of the module, at its load, is let through; the one the sign-in
  // starts is held until the rooms are drawn.
  const context = await world.browser();
  let modules = 0;
  let release;
  const released = new Promise((resolve) => (release = resolve));
  await context.route((url) => url.pathname.endsWith(".wasm"), async (route) => {
    modules += 1;
    if (modules > 1) await released;
    await route.continue();
  });
  // The first sync, asked ahead of the sync's own preparation, is the one it takes.
  let firstSyncs = 0;
  await context.route((url) => url.pathname === "/_matrix/client/v3/sync", (route) => {
    if (!new URL(route.request().url()).searchParams.has("since")) firstSyncs += 1;
    return route.continue();
  });
  const ada = await context.newPage();
  const problems = [];
  ada.on("pageerror", (error) => problems.push(error.message));
  await signIn(ada, server.origin, hs.origin, "ada", "pw-ada");
  await ada.waitForSelector("a.zorv-room-row:has-text('Tea') .zorv-lock", { timeout: 30_000 });
  assert.equal(modules, 2, "the sign-in's module is held");
  assert.equal(firstSyncs, 1);
  assert.equal(await ada.textContent("a.zorv-room-row:has-text('Tea') .zorv-row-preview"), "Encrypted message");

  const ownBefore = () => room.events.filter((e) => e.sender === "@ada:zorv.test" && e.state_key === undefined).length;
  await ada.click("a.zorv-room-row:has-text('Tea')");
  await ada.waitForSelector(".zorv-room-title:has-text('Tea')", { timeout: 20_000 });
  await sendText(ada, "Hello from the new device");
  await ada.waitForTimeout(500);
  assert.equal(ownBefore(), 0, "nothing goes out unencrypted");

  release();
  await bob.waitForSelector(".zorv-message .zorv-body:has-text('Hello from the new device')", { timeout: 40_000 });
  const own = room.events.filter((e) => e.sender === "@ada:zorv.test" && e.state_key === undefined);
  assert.ok(own.length >= 1 && own.every((e) => e.type === "m.room.encrypted"), "only ciphertext reaches the server");
  // Bob's message from before her device existed was tried once the crypto was up.
  await ada.waitForSelector(".zorv-message .zorv-undecryptable", { timeout: 30_000 });
  assert.equal(await ada.locator(".zorv-message .zorv-body:has-text('Decrypting…')").count(), 0);
  assert.deepEqual(problems, []);
});
