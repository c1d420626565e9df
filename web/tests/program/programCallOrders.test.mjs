// Three programs in one call, joining back to back in each of the six orders: every listener
// hears both others soon after each join, at the same level, without a dropout. The same three
// programs make one call after another: three more beside them would take the processor time
// that the sound of the first three needs on a machine that is busy with builds.
import { test } from "node:test";
import { callInOrder, checkCall, groupRoomForTests } from "./groupCall.mjs";

const ORDERS = [
  ["ada", "bob", "cy"], ["ada", "cy", "bob"], ["bob", "ada", "cy"],
  ["bob", "cy", "ada"], ["cy", "ada", "bob"], ["cy", "bob", "ada"],
];

const group = groupRoomForTests(["ada", "bob", "cy"], "Trio");

for (const order of ORDERS) {
  test(`three join in the order ${order.join(", ")}: all hear all, evenly, without gaps`, { timeout: 60_000 }, async (t) => {
    const call = await callInOrder(group.world, group.room, order);
    t.diagnostic(JSON.stringify(call));
    checkCall(t, call);
  });
}
