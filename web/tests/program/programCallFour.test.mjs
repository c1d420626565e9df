// Four programs in one call, joining back to back: every listener hears all three others soon
// after each join, at the same level, without a dropout.
import { test } from "node:test";
import { callInOrder, checkCall, groupRoomForTests } from "./groupCall.mjs";

const group = groupRoomForTests(["ada", "bob", "cy", "dee"], "Quartet");

test("four join in the order dee, bob, ada, cy: all hear all, evenly, without gaps", { timeout: 90_000 }, async (t) => {
  const call = await callInOrder(group.world, group.room, ["dee", "bob", "ada", "cy"]);
  t.diagnostic(JSON.stringify(call));
  checkCall(t, call);
});
