// Four programs in one call, joining back to back: every listener hears all three others soon
// after each join, at the same level, without a dropout.
import { after, before, test } from "node:test";
import { sharedRoom } from "./callWorld.mjs";
import { callInOrder, checkCall, startGroupWorld } from "./groupCall.mjs";

let world;
let room;
before(async () => {
  world = await startGroupWorld(["ada", "bob", "cy", "dee"]);
  room = sharedRoom(world, "Quartet");
  for (const person of Object.values(world.people)) await person.openRoom(room.id);
});
after(() => world?.stop());

test("four join in the order dee, bob, ada, cy: all hear all, evenly, without gaps", { timeout: 90_000 }, async (t) => {
  const call = await callInOrder(world, room, ["dee", "bob", "ada", "cy"]);
  t.diagnostic(JSON.stringify(call));
  checkCall(call);
});
