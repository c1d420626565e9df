// A sign-in whose server fails the push rules once, asked while the account's stores open: the
// sync asks again and the room list comes.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { signIn, startWorld, waitForRooms } from "./chatHarness.mjs";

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
