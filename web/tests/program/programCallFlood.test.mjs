// A member floods the room of an encrypted two-program call with 3,000 call memberships, for
// devices of hers that do not exist: both pages go on answering about as soon as they did before
// the flood, and the call's sound goes on.
import assert from "node:assert/strict";
import { Agent, request } from "node:https";
import { after, before, test } from "node:test";
import { CALL_MEMBER, TONE_HZ, memberships, sharedRoom, startCall, startCallWorld, toneHeard } from "./callWorld.mjs";
import { until } from "./programHarness.mjs";

const FLOOD = 3_000;
let world;
before(async () => {
  world = await startCallWorld();
});
after(() => world?.stop());

// Carol's side: the homeserver's client API over HTTPS, as any client of hers would use it.
function api(agent, method, path, token, body) {
  return new Promise((resolve, reject) => {
    const req = request(`${world.hs.origin}${path}`, { method, agent, headers: { "Content-Type": "application/json", ...(token ? { Authorization: `Bearer ${token}` } : {}) } }, (res) => {
      let text = "";
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, json: text ? JSON.parse(text) : null }));
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// Once the page's main thread has run no long task for `quiet` ms. A call's first seconds hold
// long tasks of their own (on a busy machine past half a second), which are not the flood's.
async function settled(person, quiet = 2_000) {
  await person.evaluate(`(() => {
    window.__lastLongTask = performance.now();
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__lastLongTask = Math.max(window.__lastLongTask, e.startTime + e.duration);
    }).observe({ type: "longtask" });
    return true;
  })()`);
  await until(async () => (await person.evaluate("performance.now() - window.__lastLongTask")) > quiet, Date.now() + 90_000, `${person.name}'s page to settle`);
}

// Evaluates "1" in the page again and again until `done`; the longest answer, in ms.
async function longestAnswer(person, done) {
  let longest = 0;
  while (!done()) {
    const asked = Date.now();
    await person.evaluate("1");
    longest = Math.max(longest, Date.now() - asked);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return longest;
}

test("3,000 memberships flooded into an encrypted call's room: the pages answer within 500 ms plus three times their longest answer before it, the sound goes on", { timeout: 250_000 }, async (t) => {
  const { ada, bob } = world.people;
  const { state } = world.hs;
  const room = sharedRoom(world, "Flooded", { encrypted: true });
  const carol = state.addUser("carol", "pw-carol");
  state.append(room, carol, "m.room.member", { membership: "join", displayname: "Carol" }, { stateKey: carol });
  await ada.openRoom(room.id);
  await bob.openRoom(room.id);
  await startCall(room, ada, bob);
  const tone = ada.pulse.tone(TONE_HZ);
  try {
    await bob.hear(toneHeard, "Ada's tone at Bob's", 30_000);
    await Promise.all([ada, bob].map((person) => settled(person)));
    // What the pages answer in without a flood on this machine as it is now. A machine busy on
    // every core keeps a page waiting for its turn and stretches each of its tasks, the flood's
    // as much as any other: the bound grows with this. Before the memberships were kept event by
    // event, the flood held both pages for over 20 s.
    const calmEnd = Date.now() + 10_000;
    const calm = await Promise.all([ada, bob].map((person) => longestAnswer(person, () => Date.now() > calmEnd)));
    t.diagnostic(`longest answers before the flood: Ada ${calm[0]} ms, Bob ${calm[1]} ms`);
    const agent = new Agent({ ca: world.hs.ca, keepAlive: true });
    const login = await api(agent, "POST", "/_matrix/client/v3/login", null, { type: "m.login.password", identifier: { type: "m.id.user", user: "carol" }, password: "pw-carol" });
    const token = login.json.access_token;
    let sent = 0;
    const flood = (async () => {
      for (; sent < FLOOD; sent += 1) {
        const deviceId = `FLOOD${sent}`;
        const answer = await api(agent, "PUT", `/_matrix/client/v3/rooms/${encodeURIComponent(room.id)}/state/${CALL_MEMBER}/${encodeURIComponent(`_${carol}_${deviceId}`)}`, token, {
          application: "m.call", call_id: "", scope: "m.room", device_id: deviceId, created_ts: Date.now(), expires: 14_400_000,
          focus_active: { type: "livekit", focus_selection: "oldest_membership" }, foci_preferred: [],
        });
        assert.equal(answer.status, 200);
      }
    })();
    let flooded = false;
    void flood.finally(() => (flooded = true));
    // Until the pages have taken in the last of them, and a moment after.
    const caughtUp = (person) => person.evaluate(`document.querySelector("[data-zorv-call]")?.textContent.trim()`);
    const [adaLongest, bobLongest] = await Promise.all([ada, bob].map((person) => longestAnswer(person, () => flooded)));
    await flood;
    t.diagnostic(`longest answers while flooded: Ada ${adaLongest} ms, Bob ${bobLongest} ms`);
    assert.equal(memberships(room).filter((m) => m.sender === carol && m.content.device_id).length, FLOOD);
    const end = Date.now() + 20_000;
    const after = await Promise.all([ada, bob].map((person) => longestAnswer(person, () => Date.now() > end)));
    t.diagnostic(`longest answers in the 20 s after: Ada ${after[0]} ms, Bob ${after[1]} ms`);
    for (const [who, longest, before] of [["Ada", Math.max(adaLongest, after[0]), calm[0]], ["Bob", Math.max(bobLongest, after[1]), calm[1]]])
      assert.ok(longest < 3 * before + 500, `${who}'s page took ${longest} ms to answer, against ${before} ms before the flood`);
    assert.deepEqual(await Promise.all([ada, bob].map(caughtUp)), ["In call", "In call"]);
    await bob.hear(toneHeard, "Ada's tone at Bob's after the flood", 20_000);
    agent.destroy();
  } finally {
    await tone.stop();
  }
  await bob.clickInCall("leave");
  await ada.clickInCall("leave");
  await until(() => memberships(room).filter((m) => m.sender !== carol).every((m) => !m.content.device_id), Date.now() + 20_000, "the memberships emptied");
});
