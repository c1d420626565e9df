// Three programs in one call, unencrypted; one of them leaves. The two who stay go on hearing
// each other without a dropout, whether the one who leaves came first or last, and whether
// the call had settled (each join's codec check done) or not.
import { test } from "node:test";
import { callInOrder, checkCall, groupRoomForTests } from "./groupCall.mjs";

// After the last join: right after all hear all, or once the codec checks of the joins are done.
const SOON = 1_500;
const SETTLED = 8_000;
const CASES = [
  { order: ["ada", "bob", "cy"], leaver: "cy", leaveAfter: SOON },
  { order: ["ada", "bob", "cy"], leaver: "ada", leaveAfter: SOON },
  { order: ["ada", "bob", "cy"], leaver: "cy", leaveAfter: SETTLED },
  { order: ["ada", "bob", "cy"], leaver: "bob", leaveAfter: SETTLED },
];

const group = groupRoomForTests(["ada", "bob", "cy"], "Trio");

for (const { order, leaver, leaveAfter } of CASES) {
  test(`three in a call, ${leaver} leaves ${leaveAfter} ms after the last join: the two who stay keep hearing each other`, { timeout: 60_000 }, async (t) => {
    const call = await callInOrder(group.world, group.room, order, { leaver, leaveAfter });
    t.diagnostic(JSON.stringify(call));
    checkCall(t, call);
  });
}
