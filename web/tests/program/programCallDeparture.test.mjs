// One of two programs in a call is killed (SIGKILL): the survivor's call page drops its tile as
// soon as the homeserver has emptied its membership (the delayed leave), within a second of
// that state event, long before the media server gives up on the dead participant.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { callRecord, recordCall } from "./callRecords.mjs";
import { CALL_MEMBER, killProgram, sharedRoom, startCall, startCallWorld, tileOf } from "./callWorld.mjs";
import { until } from "./programHarness.mjs";

// From the emptied membership to the tile gone.
const DROP_LIMIT = 1_000;

let world;
after(() => world?.stop());

test("killed in a call: the survivor drops its tile within a second of its membership emptied, before the media server drops it", { timeout: 150_000 }, async (t) => {
  world = await startCallWorld();
  const { ada, bob } = world.people;
  const room = sharedRoom(world, "Quay");
  await ada.openRoom(room.id);
  await bob.openRoom(room.id);
  await recordCall(ada);
  await startCall(room, ada, bob);
  // When Bob's tile leaves Ada's call page, by the page's clock (this machine's).
  await ada.evaluate(`(() => {
    const d = document.querySelector("iframe.zorv-call-frame").contentDocument;
    const tile = () => d.querySelector('.zorv-call-tile[data-identity=${JSON.stringify(bob.identity)}]');
    window.__tileGone = null;
    new MutationObserver(() => {
      if (window.__tileGone === null && !tile()) window.__tileGone = Date.now();
    }).observe(d, { subtree: true, childList: true });
  })()`);
  const keyOfBob = `_${bob.userId}_${bob.deviceId}`;
  const from = room.events.length;
  const killed = Date.now();
  await killProgram(bob);

  const emptied = () => room.events.slice(from).find((e) => e.type === CALL_MEMBER && e.state_key === keyOfBob && Object.keys(e.content).length === 0);
  await until(() => emptied(), killed + 40_000, "Bob's membership emptied by the server's delayed leave");
  assert.ok(world.hs.state.delayed.expired.some((e) => e.sender === bob.userId && e.stateKey === keyOfBob), "the delayed leave emptied it");
  await ada.untilFrame(`!${tileOf(bob)}`, "Bob's tile gone", 10_000);
  const gone = await ada.evaluate("window.__tileGone");
  const leftAt = async () => (await callRecord(ada)).events.find((e) => e.event === "participant_left" && e.identity === bob.identity)?.at ?? null;
  // The media server still listed him when the tile went.
  assert.equal(await leftAt(), null, "the media server had not dropped Bob when his tile went");
  const empty = emptied().origin_server_ts;
  await until(leftAt, Date.now() + 60_000, "the media server dropping Bob");
  const dropped = await leftAt();
  t.diagnostic(`after the kill: membership emptied ${empty - killed} ms, tile gone ${gone - killed} ms, media server's drop ${dropped - killed} ms; tile gone ${gone - empty} ms after the emptied membership`);
  assert.ok(gone - empty <= DROP_LIMIT, `the tile went ${gone - empty} ms after the membership was emptied`);
  assert.ok(gone < dropped, "the tile went before the media server dropped Bob");
  // Alone now, Ada's page shows only herself.
  assert.deepEqual((await ada.tiles()).map((tile) => tile.identity), [ada.identity]);
});
