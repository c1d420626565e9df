// The program holds the chat's sync long poll for its page: the page's polls reach the homeserver
// from the program, and what is said while one waits reaches the page through it; the server's
// empty answers do not wake the page.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { startHomeserver } from "../../../tests/homeserver/server.mjs";
import { signIn, startProgram, until } from "./programHarness.mjs";

const bob = "@bob:zorv.test";
const ada = "@ada:zorv.test";

async function teaTime() {
  const hs = await startHomeserver({ users: [["ada", "pw-ada"], ["bob", "pw-bob"]] });
  const room = hs.state.newRoom();
  hs.state.append(room, bob, "m.room.create", { creator: bob, room_version: "10" }, { stateKey: "" });
  hs.state.append(room, bob, "m.room.member", { membership: "join", displayname: "Bob" }, { stateKey: bob });
  hs.state.append(room, bob, "m.room.name", { name: "Tea time" }, { stateKey: "" });
  hs.state.append(room, ada, "m.room.member", { membership: "join", displayname: "Ada" }, { stateKey: ada });
  hs.state.append(room, bob, "m.room.message", { msgtype: "m.text", body: "Hi Ada!" });
  return { hs, room };
}

const shows = (text) => `[...document.querySelectorAll('.zorv-message')].some((m) => m.textContent.includes(${JSON.stringify(text)}))`;

// The program signed in as Ada, her room listed. Its own requests trust the test homeserver's
// CA, as the engine trusts its key.
async function signedIn(hs) {
  const program = await startProgram({
    QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${hs.spki}`,
    SSL_CERT_FILE: hs.caFile,
  });
  let page;
  try {
    page = await program.page();
    await signIn(page, hs.origin, "ada", "pw-ada");
    await until(async () => (await page.evaluate("document.querySelectorAll('a.zorv-room-row').length")) === 1, Date.now() + 40_000, "the room list");
    return { program, page };
  } catch (error) {
    page?.close();
    await program.stop();
    throw error;
  }
}

test("the sync's long poll goes through the program and brings what is said while it waits", { timeout: 100_000 }, async () => {
  const { hs, room } = await teaTime();
  let program;
  let page;
  try {
    ({ program, page } = await signedIn(hs));
    await page.evaluate(`document.querySelector('a.zorv-room-row').click()`);
    await until(async () => await page.evaluate("document.querySelectorAll('.zorv-message').length === 1"), Date.now() + 20_000, "the timeline");

    // A poll of the program's is waiting at the server: what Bob says now comes through it.
    const fromProgram = () => hs.state.syncAgents.filter((agent) => agent === "Zorv").length;
    await until(async () => hs.state.syncAgents.at(-1) === "Zorv" && hs.state.waiters.size > 0, Date.now() + 20_000, "a waiting poll of the program's");
    const polls = fromProgram();
    const asked = hs.state.syncAgents.length;
    hs.state.append(room, bob, "m.room.message", { msgtype: "m.text", body: "Tea at five?" });
    await until(async () => await page.evaluate(shows("Tea at five?")), Date.now() + 20_000, "Bob's new message");
    // The next poll is the program's again, and the page asked none of its own meanwhile.
    await until(async () => fromProgram() > polls, Date.now() + 20_000, "the next poll");
    assert.deepEqual([...new Set(hs.state.syncAgents.slice(asked))], ["Zorv"]);
    assert.equal(program.child.exitCode, null, "the program is still running");
    // Signed in and chatting, before any call: the codecs' library (and the 45 it loads) is not in memory.
    assert.doesNotMatch(readFileSync(`/proc/${program.child.pid}/maps`, "utf8"), /libavcodec|libavutil/);
  } finally {
    page?.close();
    await program?.stop();
    await hs.stop();
  }
});

test("the server's empty answers are asked again by the program and do not wake the page", { timeout: 100_000 }, async () => {
  const { hs, room } = await teaTime();
  // The server ends each wait after 1.5 s where a real one waits the 30 s asked: many empty answers.
  hs.state.longestPoll = 1_500;
  let program;
  let page;
  try {
    ({ program, page } = await signedIn(hs));
    // Counts the polls the page opens.
    await page.evaluate(`(() => {
      window.__polls = 0;
      const open = XMLHttpRequest.prototype.open;
      XMLHttpRequest.prototype.open = function (method, url, ...rest) {
        if (String(url).startsWith("zorv-sync:")) window.__polls += 1;
        return open.call(this, method, url, ...rest);
      };
    })()`);
    const fromProgram = () => hs.state.syncAgents.filter((agent) => agent === "Zorv").length;
    // Once the sign-in's key uploads are answered, a stretch with several empty answers in which
    // the page opens no poll: it still waits on the one it has.
    let quiet = false;
    for (const end = Date.now() + 45_000; !quiet && Date.now() < end;) {
      const [pagePolls, programPolls] = [await page.evaluate("window.__polls"), fromProgram()];
      await new Promise((resolve) => setTimeout(resolve, 4_500));
      quiet = (await page.evaluate("window.__polls")) === pagePolls && fromProgram() - programPolls >= 2;
    }
    assert.ok(quiet, `the page kept asking: ${await page.evaluate("window.__polls")} polls of its own, ${fromProgram()} of the program's`);

    // What is said then reaches the page at once, through the poll it held all that time.
    const pagePolls = await page.evaluate("window.__polls");
    await page.evaluate(`document.querySelector('a.zorv-room-row').click()`);
    hs.state.append(room, bob, "m.room.message", { msgtype: "m.text", body: "Tea at five?" });
    await until(async () => await page.evaluate(shows("Tea at five?")), Date.now() + 10_000, "Bob's new message");
    await until(async () => (await page.evaluate("window.__polls")) > pagePolls, Date.now() + 10_000, "the page's next poll");
    assert.equal(program.child.exitCode, null, "the program is still running");
  } finally {
    page?.close();
    await program?.stop();
    await hs.stop();
  }
});
