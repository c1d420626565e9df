// The program holds the chat's sync long poll for its page: the page's polls reach the homeserver
// from the program, and what is said while one waits reaches the page through it.
import assert from "node:assert/strict";
import { test } from "node:test";
import { startHomeserver } from "../../../tests/homeserver/server.mjs";
import { signIn, startProgram, until } from "./programHarness.mjs";

test("the sync's long poll goes through the program and brings what is said while it waits", { timeout: 100_000 }, async () => {
  const hs = await startHomeserver({ users: [["ada", "pw-ada"], ["bob", "pw-bob"]] });
  const bob = "@bob:zorv.test";
  const ada = "@ada:zorv.test";
  const room = hs.state.newRoom();
  hs.state.append(room, bob, "m.room.create", { creator: bob, room_version: "10" }, { stateKey: "" });
  hs.state.append(room, bob, "m.room.member", { membership: "join", displayname: "Bob" }, { stateKey: bob });
  hs.state.append(room, bob, "m.room.name", { name: "Tea time" }, { stateKey: "" });
  hs.state.append(room, ada, "m.room.member", { membership: "join", displayname: "Ada" }, { stateKey: ada });
  hs.state.append(room, bob, "m.room.message", { msgtype: "m.text", body: "Hi Ada!" });
  // The program's own requests trust the test homeserver's CA, as the engine trusts its key.
  const program = await startProgram({
    QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${hs.spki}`,
    SSL_CERT_FILE: hs.caFile,
  });
  let page;
  try {
    page = await program.page();
    await signIn(page, hs.origin, "ada", "pw-ada");
    await until(async () => (await page.evaluate("document.querySelectorAll('a.zorv-room-row').length")) === 1, Date.now() + 40_000, "the room list");
    await page.evaluate(`document.querySelector('a.zorv-room-row').click()`);
    await until(async () => await page.evaluate("document.querySelectorAll('.zorv-message').length === 1"), Date.now() + 20_000, "the timeline");

    // A poll of the program's is waiting at the server: what Bob says now comes through it.
    const fromProgram = () => hs.state.syncAgents.filter((agent) => agent === "Zorv").length;
    await until(async () => hs.state.syncAgents.at(-1) === "Zorv" && hs.state.waiters.size > 0, Date.now() + 20_000, "a waiting poll of the program's");
    const polls = fromProgram();
    const asked = hs.state.syncAgents.length;
    hs.state.append(room, bob, "m.room.message", { msgtype: "m.text", body: "Tea at five?" });
    await until(async () => await page.evaluate("[...document.querySelectorAll('.zorv-message')].some((m) => m.textContent.includes('Tea at five?'))"),
      Date.now() + 20_000, "Bob's new message");
    // The next poll is the program's again, and the page asked none of its own meanwhile.
    await until(async () => fromProgram() > polls, Date.now() + 20_000, "the next poll");
    assert.deepEqual([...new Set(hs.state.syncAgents.slice(asked))], ["Zorv"]);
    assert.equal(program.child.exitCode, null, "the program is still running");
  } finally {
    page?.close();
    await program.stop();
    await hs.stop();
  }
});
