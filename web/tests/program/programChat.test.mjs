// The program signs in to the stub homeserver and shows the room list and a timeline.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startHomeserver } from "../../../tests/homeserver/server.mjs";
import { grabScreen, signIn, startProgram, until } from "./programHarness.mjs";

// A room Bob has been talking in, made on the server directly.
function seedRoom(state, name, lines) {
  const room = state.newRoom();
  const bob = "@bob:zorv.test";
  const ada = "@ada:zorv.test";
  state.append(room, bob, "m.room.create", { creator: bob, room_version: "10" }, { stateKey: "" });
  state.append(room, bob, "m.room.member", { membership: "join", displayname: "Bob" }, { stateKey: bob });
  state.append(room, bob, "m.room.join_rules", { join_rule: "invite" }, { stateKey: "" });
  state.append(room, bob, "m.room.name", { name }, { stateKey: "" });
  state.append(room, bob, "m.room.member", { membership: "invite", displayname: "Ada" }, { stateKey: ada });
  state.append(room, ada, "m.room.member", { membership: "join", displayname: "Ada" }, { stateKey: ada });
  for (const line of lines) state.append(room, bob, "m.room.message", { msgtype: "m.text", body: line });
  return room;
}

test("the program shows the room list and a timeline", { timeout: 100_000 }, async () => {
  const hs = await startHomeserver({ users: [["ada", "pw-ada"], ["bob", "pw-bob"]] });
  const tea = seedRoom(hs.state, "Tea time", ["Hi Ada!", "Tea at five?", "I'll bring biscuits"]);
  seedRoom(hs.state, "Project Zorv", ["The build is green."]);
  seedRoom(hs.state, "Weekend hike", ["Meet at the station at 8."]);
  const program = await startProgram({
    QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${hs.spki}`,
  });
  let page;
  try {
    page = await program.page();
    await signIn(page, hs.origin, "ada", "pw-ada");
    await until(async () => (await page.evaluate("document.querySelectorAll('a.zorv-room-row').length")) === 3, Date.now() + 40_000, "the room list");
    const unread = await page.evaluate("[...document.querySelectorAll('.zorv-unread-count')].map((e) => e.textContent)");
    assert.deepEqual(unread.sort(), ["1", "1", "3"]);
    assert.equal(await page.evaluate("document.title"), "(5) Zorv");
    await grabScreen("program-room-list.png");

    await page.evaluate(`document.querySelector('a.zorv-room-row[data-room-id=${JSON.stringify(tea.id)}]').click()`);
    await until(async () => await page.evaluate("document.querySelectorAll('.zorv-message').length === 3"), Date.now() + 20_000, "the timeline");
    await until(async () => hs.state.rooms.get(tea.id).receipts.has("@ada:zorv.test"), Date.now() + 10_000, "the read receipt");
    await page.evaluate(`(() => {
      const input = document.querySelector(".zorv-composer-input");
      input.value = "Sounds lovely";
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    })()`);
    await until(async () => hs.state.rooms.get(tea.id).events.some((e) => e.content.body === "Sounds lovely"), Date.now() + 10_000, "the message");
    await new Promise((resolve) => setTimeout(resolve, 700));
    await grabScreen("program-timeline.png");

    // With a credential store on the session bus the secrets move there and only the mark stays;
    // without one they stay in memory: either way no token in the clear.
    const kept = JSON.parse(await page.evaluate("localStorage.getItem('mx_session_v3')"));
    const entry = kept["@ada:zorv.test"];
    assert.ok(["keychain", "memory"].includes(entry.secrets), `kept: ${entry.secrets}`);
    assert.equal(entry.session?.accessToken, "", "no token in the clear");
    assert.equal(program.child.exitCode, null, "the program is still running");
  } finally {
    page?.close();
    await program.stop();
    await hs.stop();
  }
});
