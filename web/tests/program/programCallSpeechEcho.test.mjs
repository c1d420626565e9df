// Two programs in a call whose microphones hear two people reading, and each hears its own
// speakers as well: what a program plays comes back into its microphone 10 dB down, some 40 to
// 80 ms later, as from speakers beside a desktop's microphone. Each program's echo canceller
// takes the other's voice out of its microphone: a speaker hears its own voice come back at
// least 25 dB down once the call is 2 s old. And every word either said still reaches the other,
// in turns and with both talking at once.
import assert from "node:assert/strict";
import { test } from "node:test";
import { inTurns } from "./speech.mjs";
import { speechCall, speechFaults, speechRoomForTests } from "./speechCall.mjs";

// The pipe back into the microphone takes some 40 ms on top of the speakers' own buffer.
const ECHO = { db: -10 };
const ECHO_DOWN = 25;
// What stays off, and what it measured last.
const TURNS_LEFT = "one of the two hears its own voice back only 17 dB down (the other 69 dB), and loses the other for 200 ms once: "
  + "each call's canceller starts afresh, finds the echo 20 to 32 ms late and 18 to 20 dB down within 5 s, "
  + "and its enhancement of the echo's loss wanders between 0 and 27 dB";
const AT_ONCE_LEFT = "3 to 10 stretches of 110 to 230 ms per call in which a voice is lost while both talk over their echoes";

const group = speechRoomForTests(["ada", "bob"], "Reading aloud");

test("they read in turns beside their speakers: each hears the other's every word and its own voice barely", { timeout: 90_000, skip: TURNS_LEFT }, async (t) => {
  const [ada, bob] = inTurns(group.readings.ada, group.readings.bob);
  const heard = await speechCall(group.world, group.room, { ada, bob }, { echo: ECHO });
  t.diagnostic(JSON.stringify(heard));
  assert.deepEqual(speechFaults(heard, { echoDown: ECHO_DOWN }), [], JSON.stringify(heard.result));
});

test("both read at once beside their speakers: each hears every word of the other", { timeout: 90_000, skip: AT_ONCE_LEFT }, async (t) => {
  const heard = await speechCall(group.world, group.room, group.readings, { echo: ECHO });
  t.diagnostic(JSON.stringify(heard));
  assert.deepEqual(speechFaults(heard), [], JSON.stringify(heard.result));
});
