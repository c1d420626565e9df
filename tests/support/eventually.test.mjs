// The tests' wait for a state: its answer, and its deadline held even by a check that hangs.
import assert from "node:assert/strict";
import { test } from "node:test";
import { eventually } from "./eventually.mjs";

test("asks until the check gives something true, and gives that back", async () => {
  let asked = 0;
  assert.equal(await eventually(async () => (++asked === 3 ? "third" : null), "the third ask", { every: 1 }), "third");
  assert.equal(asked, 3);
});

test("an answer given at once counts at the deadline; one still out then does not", async () => {
  assert.equal(await eventually(() => 42, "a ready answer", { deadline: Date.now() - 1 }), 42);
  // One that hangs for ever, and one that fails only after the deadline: neither holds the wait,
  // and the late failure comes and goes unheard.
  let lateFailed;
  const lateFailure = new Promise((resolve) => { lateFailed = resolve; });
  const failsLate = () => new Promise((_, reject) => setTimeout(() => {
    reject(new Error("late"));
    setTimeout(lateFailed, 0);  // after the rejection has been looked at
  }, 100));
  for (const check of [() => new Promise(() => {}), failsLate]) {
    await assert.rejects(eventually(check, "a check that does not answer", { deadline: Date.now() + 30 }),
      { message: "timed out waiting for a check that does not answer" });
  }
  await lateFailure;
});

test("a check that fails ends the wait with its error", async () => {
  await assert.rejects(eventually(() => { throw new Error("broken"); }, "anything"), { message: "broken" });
});
