// Three programs in one call, joining back to back in each of the six orders: every listener
// hears both others soon after each join, at the same level, without a dropout. The same three
// programs make one call after another: three more beside them would take the processor time
// that the sound of the first three needs on a machine that is busy with builds.
import { after, before, test } from "node:test";
import { sharedRoom } from "./callWorld.mjs";
import { callInOrder, checkCall, startGroupWorld } from "./groupCall.mjs";

const ORDERS = [
  ["ada", "bob", "cy"], ["ada", "cy", "bob"], ["bob", "ada", "cy"],
  ["bob", "cy", "ada"], ["cy", "ada", "bob"], ["cy", "bob", "ada"],
];

let world;
let room;
before(async () => {
  world = await startGroupWorld(["ada", "bob", "cy"]);
  room = sharedRoom(world, "Trio");
  for (const person of Object.values(world.people)) await person.openRoom(room.id);
});
after(() => world?.stop());

for (const order of ORDERS) {
  test(`three join in the order ${order.join(", ")}: all hear all, evenly, without gaps`, { timeout: 60_000 }, async (t) => {
    const call = await callInOrder(world, room, order);
    t.diagnostic(JSON.stringify(call));
    checkCall(call);
  });
}
