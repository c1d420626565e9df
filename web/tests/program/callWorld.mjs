// Two people at two computers, for calls from end to end: the test media server program, the stub
// homeserver with the call's token service pointed at it, and per person a program of its own
// (own folders, own PulseAudio server, the test camera) signed in through its page; windows of
// other programs to share; the steps of a call. Every wait is bounded.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHomeserver } from "../../../tests/homeserver/server.mjs";
import { eventually } from "../../../tests/support/eventually.mjs";
import { startMediaServer } from "../../../tests/livekit_server/standalone/mediaServer.mjs";
import { outputDir, removeDir } from "../browser/harness.mjs";
import { decodePng, regionColour } from "./pixels.mjs";
import { privateSessionBus, filesHolding, signIn, snapshot, startKeyring, startProgram, until } from "./programHarness.mjs";
import { analyseSteady, startPulse } from "./pulse.mjs";

export const CALL_MEMBER = "org.matrix.msc3401.call.member";
// Once someone joins, everyone in the call sees everyone's tile within this.
export const TILE_LIMIT = 10_000;
export const TONE_HZ = 440;
const credentials = { key: "e2e-key", secret: "e2e-secret-e2e-secret-e2e-secret-e2e" };

// The call page inside a person's main page: `body` is an expression over `d`, the call frame's
// document (null while there is no frame).
const inFrame = (body) =>
  `(() => { const d = document.querySelector("iframe.zorv-call-frame")?.contentDocument ?? null; return (${body}); })()`;

class Person {
  constructor(world, name, program, page, pulse) {
    Object.assign(this, { world, name, program, page, pulse });
    this.userId = `@${name}:${world.hs.state.serverName}`;
  }

  get deviceId() {
    return [...this.world.hs.state.tokens.values()].find((t) => t.userId === this.userId)?.deviceId ?? null;
  }

  // The media server identity the token service gives this person's device.
  get identity() {
    return `${this.userId}:${this.deviceId}`;
  }

  evaluate(expression) {
    return this.page.evaluate(expression);
  }

  frame(body) {
    return this.page.evaluate(inFrame(body));
  }

  async until(expression, what, limit = 20_000) {
    let last;
    try {
      await until(async () => (last = await this.evaluate(expression)), Date.now() + limit, `${this.name}: ${what}`);
    } catch (error) {
      error.message += ` (last: ${JSON.stringify(last)})`;
      throw error;
    }
    return last;
  }

  untilFrame(body, what, limit) {
    return this.until(inFrame(body), what, limit);
  }

  async openRoom(roomId) {
    const row = `a.zorv-room-row[data-room-id=${JSON.stringify(roomId)}]`;
    await this.until(`!!document.querySelector(${JSON.stringify(row)})`, `the room ${roomId} in the list`, 40_000);
    await this.evaluate(`document.querySelector(${JSON.stringify(row)}).click()`);
    await this.until(`document.querySelector(".zorv-room")?.dataset.roomId === ${JSON.stringify(roomId)}`, "the room open");
  }

  // Makes an encrypted room through the page's "New room" dialog, inviting `invitee`; its id.
  async createEncryptedRoom(name, invitee) {
    await this.evaluate(`document.querySelector("button[aria-label='New room']").click()`);
    await this.until(`!!document.querySelector("dialog input[name=name]")`, "the new room dialog");
    await this.evaluate(`(() => {
      const dialog = document.querySelector("dialog[open]") ?? document.querySelector("dialog");
      dialog.querySelector("input[name=name]").value = ${JSON.stringify(name)};
      dialog.querySelector("input[name=invite]").value = ${JSON.stringify(invitee.userId)};
      if (!dialog.querySelector("input[name=encrypted]").checked) throw new Error("a new room is encrypted by default");
      [...dialog.querySelectorAll("button")].find((b) => b.textContent.trim() === "Create").click();
    })()`);
    await this.until(`[...document.querySelectorAll(".zorv-room-title")].some((t) => t.textContent === ${JSON.stringify(name)})`, "the new room");
    return this.evaluate(`document.querySelector(".zorv-room").dataset.roomId`);
  }

  async acceptInvite(roomId) {
    const invite = `.zorv-invite[data-room-id=${JSON.stringify(roomId)}]`;
    await this.until(`!!document.querySelector(${JSON.stringify(invite)})`, "the invite", 30_000);
    await this.evaluate(`[...document.querySelector(${JSON.stringify(invite)}).querySelectorAll("button")].find((b) => b.textContent.trim() === "Accept").click()`);
    await this.until(`document.querySelector(".zorv-room")?.dataset.roomId === ${JSON.stringify(roomId)}`, "the joined room open");
  }

  // The room header's call button's text ("Call" or "Join call").
  callButtonText() {
    return this.evaluate(`document.querySelector("[data-zorv-call]")?.textContent.trim() ?? null`);
  }

  clickCall() {
    return this.evaluate(`document.querySelector("[data-zorv-call]").click()`);
  }

  // The call page's tiles: identity, whether it is the own one, muted.
  tiles() {
    return this.frame(`d ? [...d.querySelectorAll(".zorv-call-tile")].map((t) => ({
      identity: t.dataset.identity, local: t.classList.contains("zorv-local"), muted: t.dataset.muted === "true",
    })) : []`);
  }

  // Waits until the call page has joined the media server (its own tile shows); fails at once with
  // the page's text when it could not join.
  async untilJoined(limit = 20_000) {
    const state = await this.untilFrame(`d?.querySelector(".zorv-call-tile.zorv-local") ? "joined"
      : /^Could not join/.test(d?.querySelector(".zorv-call-status")?.textContent ?? "") ? d.querySelector(".zorv-call-status").textContent : ""`,
    "the call joined", limit);
    if (state !== "joined") throw new Error(`${this.name}'s call page: ${state}`);
  }

  clickInCall(button) {
    return this.frame(`d.querySelector('[data-zorv-call-button=${button}]').click()`);
  }

  // Shares the window of that title, picked in the call's share picker.
  async shareWindow(title) {
    await this.clickInCall("share");
    const card = `[...(d?.querySelectorAll(".zorv-share-picker .zorv-share-card") ?? [])]
      .find((c) => c.querySelector(".zorv-share-title")?.textContent === ${JSON.stringify(title)})`;
    await this.untilFrame(`!!${card}`, `the window "${title}" in the share picker`);
    await this.frame(`${card}.click()`);
  }

  // Where `owner`'s picture of `source` ("camera" or "screen_share") is drawn in this person's
  // window, in the page's pixels (the canvas keeps its picture's proportions inside its box);
  // null while there is none.
  pictureBox(owner, source) {
    return this.evaluate(`(() => {
      const frame = document.querySelector("iframe.zorv-call-frame");
      const canvas = frame?.contentDocument?.querySelector(
        '.zorv-call-tile[data-identity=${JSON.stringify(owner.identity)}] .zorv-call-picture-holder[data-source=${source}] canvas');
      if (!canvas || !canvas.width || !canvas.height) return null;
      const f = frame.getBoundingClientRect();
      const c = canvas.getBoundingClientRect();
      const scale = Math.min(c.width / canvas.width, c.height / canvas.height);
      const width = canvas.width * scale;
      const height = canvas.height * scale;
      return { x: f.left + frame.clientLeft + c.left + (c.width - width) / 2, y: f.top + frame.clientTop + c.top + (c.height - height) / 2,
        width, height, pageWidth: innerWidth };
    })()`);
  }

  // Takes screenshots of this person's window until `owner`'s picture of `source` passes
  // `check`, given the colours of `regions` ({name: [x, y, width, height]} as fractions of the
  // picture); the colours. The last screenshot is saved as `name`.
  async untilPicture(owner, source, regions, check, what, name, limit = 20_000) {
    let colours = null;
    let box = null;
    try {
      await eventually(async () => {
        box = await this.pictureBox(owner, source);
        if (!box) return false;
        const png = await this.page.screenshot();
        const picture = decodePng(png);
        const scale = picture.width / box.pageWidth;
        colours = Object.fromEntries(Object.entries(regions).map(([region, [x, y, w, h]]) => [region, regionColour(picture, {
          x: (box.x + x * box.width) * scale, y: (box.y + y * box.height) * scale, width: w * box.width * scale, height: h * box.height * scale,
        })]));
        if (!check(colours)) return false;
        writeFileSync(join(outputDir, name), png);
        return true;
      }, `${this.name}: ${what}`, { deadline: Date.now() + limit, every: 250 });
    } catch (error) {
      error.message += ` (last: ${JSON.stringify(colours ?? box)})`;
      throw error;
    }
    return colours;
  }

  // Records this person's speakers in short stretches until `check` holds for one of them; the
  // last analysis.
  async hear(check, what, limit = 20_000) {
    const end = Date.now() + limit;
    for (;;) {
      const heard = analyseSteady(await this.pulse.record(500), TONE_HZ);
      if (check(heard)) return heard;
      if (Date.now() > end) throw new Error(`${this.name}: timed out waiting for ${what} (last: ${JSON.stringify(heard)})`);
    }
  }
}

export const toneHeard = ({ rms, share }) => rms > 0.01 && share > 0.6;
export const silence = ({ rms }) => rms < 0.002;
// The call page's tile of `person`, as an expression over the call frame's document `d`.
export const tileOf = (person) => `d?.querySelector('.zorv-call-tile[data-identity=${JSON.stringify(person.identity)}]')`;
const keyOf = (person) => `_${person.userId}_${person.deviceId}`;

// `caller` clicks Call, `callee` sees "Join call" in the room and joins; each sees the other's
// tile within TILE_LIMIT of the callee's click.
export async function startCall(room, caller, callee) {
  assert.equal(await caller.callButtonText(), "Call");
  await caller.clickCall();
  await caller.untilJoined();
  await until(() => memberships(room).some((m) => m.key === keyOf(caller) && m.content.device_id === caller.deviceId), Date.now() + 10_000, `${caller.name}'s membership`);

  await callee.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Join call"`, "Join call");
  await callee.clickCall();
  const deadline = Date.now() + TILE_LIMIT;
  await callee.untilJoined(deadline - Date.now());
  await callee.untilFrame(`!!${tileOf(caller)}`, `${caller.name}'s tile`, deadline - Date.now());
  await caller.untilFrame(`!!${tileOf(callee)}`, `${callee.name}'s tile`, deadline - Date.now());
  assert.deepEqual((await callee.tiles()).map((t) => [t.identity, t.local]).sort(), [[caller.identity, false], [callee.identity, true]].sort());
  await until(() => memberships(room).filter((m) => m.content.device_id).length === 2, Date.now() + 10_000, `${callee.name}'s membership`);
  await callee.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "In call"`, "In call");
}

// One of them leaves (with the call's Leave button, or by closing the room's call panel), the other
// sees the tile go, and the leaver's membership is emptied; then the other leaves too.
export async function endCall(room, leaver, stayer, how) {
  if (how === "leave") await leaver.clickInCall("leave");
  else await leaver.evaluate(`document.querySelector("[data-zorv-call-close]").click()`);
  await stayer.untilFrame(`!${tileOf(leaver)}`, `${leaver.name}'s tile gone`, 10_000);
  await until(() => memberships(room).find((m) => m.key === keyOf(leaver))?.content.device_id === undefined, Date.now() + 10_000, `${leaver.name}'s membership emptied`);
  assert.deepEqual(memberships(room).find((m) => m.key === keyOf(leaver)).content, {});
  await stayer.clickInCall("leave");
  await until(() => memberships(room).every((m) => !m.content.device_id), Date.now() + 10_000, `${stayer.name}'s membership emptied`);
  // Over where they see it too: the server's emptied memberships reach each page by its sync.
  for (const person of [leaver, stayer])
    await person.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Call"`, `${person.name}'s room offering a new call`, 10_000);
}

// How the frames published in the room reached the media server, once there are enough of
// each kind (`audio` and `video`, sealed or clear) that a clear stream could not pass for a sealed
// one by chance: { audio: { sealed, clear }, video: { sealed, clear } }.
export async function framesAtServer(world, roomId, { audio = 100, video = 40 } = {}) {
  let frames;
  const total = (kind) => frames[kind].sealed + frames[kind].clear;
  await until(async () => {
    frames = await world.media.frames(roomId);
    return total("audio") >= audio && total("video") >= video;
  }, Date.now() + 20_000, `${audio} audio and ${video} video frames at the media server`).catch((error) => {
    error.message += ` (last: ${JSON.stringify(frames)})`;
    throw error;
  });
  return frames;
}

// The test camera's pattern: its chroma lies above the middle in both U and V (a magenta cast
// over a busy picture).
export const CAMERA_REGIONS = { middle: [0.2, 0.2, 0.6, 0.6] };
export const cameraShown = ({ middle }) => middle.r - middle.g > 20 && middle.b - middle.g > 20 && middle.spread > 10;

// A window of another program on the display, to share: bands from blue at the left to yellow at
// the right (a row of counter blocks at the top, a yellow block at the left middle). Closed by
// world.stop().
export async function openWindow(world, title, width = 640, height = 360) {
  const program = process.env.ZORV_SCREEN_TEST_WINDOW;
  if (!program) throw new Error("ZORV_SCREEN_TEST_WINDOW names the test window program");
  const child = spawn(program, [title, String(width), String(height), "still"], { stdio: ["pipe", "pipe", "inherit"] });
  const ended = new Promise((resolve) => child.once("exit", resolve));
  world.started.push(async () => {
    child.stdin.end();
    await ended;
  });
  let timer;
  await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      if (/^ready \d+/m.test(text)) resolve();
    });
    void ended.then((code) => reject(new Error(`the test window ended with ${code}`)));
    timer = setTimeout(() => reject(new Error("the test window did not come up")), 10_000);
  }).finally(() => clearTimeout(timer));
}
// Its lower band, away from the blocks: blue at the left, yellow at the right.
export const WINDOW_REGIONS = { left: [0.02, 0.72, 0.2, 0.2], right: [0.78, 0.72, 0.2, 0.2] };
export const windowShown = ({ left, right }) => left.b - left.r > 80 && right.r - right.b > 80;

// Starts `name`'s program (in `home` when given, as after a restart) with its own PulseAudio
// server, signed in already when `home` kept a session; the program and its page.
async function launch(world, name, pulse, { home, logName = `program-call-${name}.log` } = {}) {
  const program = await startProgram({
    QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${world.hs.spki}`,
    // The program's own requests (the sync's long poll) trust the homeserver's test CA.
    SSL_CERT_FILE: world.hs.caFile,
    // The media server is on this machine, in a namespace with nothing but loopback.
    ZORV_WEBRTC_LOOPBACK: "1",
    ZORV_CAMERA: "test",
    ...pulse.env,
    ...world.bus.env,
  }, { logName, home });
  world.started.push(() => program.stop());
  const page = await program.page();
  world.started.push(async () => page.close());
  return { program, page };
}

// `homeserver` adds to the stub homeserver's options (delayedEvents: false for one without);
// `signInAt(name, origin)` is the homeserver address a person signs in with (the homeserver's
// origin unless told). The programs share a session bus with an unlocked keyring, as on a
// person's desktop.
export async function startCallWorld(names = ["ada", "bob"], { homeserver = {}, signInAt = (_name, origin) => origin } = {}) {
  const world = { people: {}, started: [] };
  const stopAll = async () => {
    for (const stop of world.started.reverse()) await stop().catch((error) => console.error("stopping:", error));
  };
  try {
    const folder = mkdtempSync(join(tmpdir(), "zorv-call-bus-"));
    const bus = await privateSessionBus(folder);
    world.started.push(async () => {
      bus.stop();
      removeDir(folder);
    });
    const keyring = await startKeyring(bus.address);
    world.started.push(() => keyring.stop());
    world.bus = { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } };
    world.media = await startMediaServer(credentials);
    world.started.push(() => world.media.stop());
    world.hs = await startHomeserver({ users: names.map((n) => [n, `pw-${n}`]), livekit: { url: world.media.url, ...credentials }, ...homeserver });
    world.started.push(() => world.hs.stop());
    await Promise.all(names.map(async (name) => {
      const pulse = await startPulse(name);
      world.started.push(() => pulse.stop());
      const { program, page } = await launch(world, name, pulse);
      const person = new Person(world, name, program, page, pulse);
      await signIn(page, signInAt(name, world.hs.origin), name, `pw-${name}`);
      await person.until("!!document.querySelector('.zorv-room-list .zorv-section')", "the room list", 40_000);
      world.people[name] = person;
    }));
  } catch (error) {
    await stopAll();
    throw error;
  }
  // In the order given, whoever signed in first: the first makes the shared rooms.
  world.people = Object.fromEntries(names.map((name) => [name, world.people[name]]));
  world.stop = stopAll;
  return world;
}

// Kills `person`'s program as a crash would (SIGKILL): it can tell nobody anything.
export async function killProgram(person) {
  const { child } = person.program;
  const ended = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGKILL");
  await ended;
}

// Starts `person`'s program again in the same folders; it signs in with the session it kept.
// Have it kept first (untilSessionKept), where the next start reads it.
export async function restartProgram(world, person) {
  const { program, page } = await launch(world, person.name, person.pulse, { home: person.program.home, logName: `program-call-${person.name}-again.log` });
  Object.assign(person, { program, page });
  await person.until("!!document.querySelector('.zorv-room-list .zorv-section')", "the room list after the restart", 60_000);
}

// Waits until the session outlives the program, as it does on a desktop with a keyring: its
// secrets in the keyring, and its entry, which names the keyring, on disk.
export async function untilSessionKept(person) {
  const entry = `(JSON.parse(localStorage.getItem('mx_session_v3') ?? '{}')[${JSON.stringify(person.userId)}] ?? null)`;
  await person.until(`${entry}?.secrets === "keychain"`, "the session's entry naming the keyring");
  await person.until(`window.__ZORV__.invoke("session_secret_get", { userId: ${JSON.stringify(person.userId)} }).then((s) => typeof s === "string" && s.length > 0)`,
    "the session's secrets in the keyring");
  const text = await person.evaluate("localStorage.getItem('mx_session_v3')");
  await until(() => filesHolding(snapshot(person.program.home), text).length > 0, Date.now() + 150_000, `${person.name}'s session on disk`);
}

// A room everyone is in, made on the server directly; unencrypted unless `encrypted`.
export function sharedRoom(world, name, { encrypted = false } = {}) {
  const { state } = world.hs;
  const users = Object.values(world.people).map((p) => p.userId);
  const [creator] = users;
  const member = (user) => ({ membership: "join", displayname: state.users.get(user).displayname });
  const room = state.newRoom();
  state.append(room, creator, "m.room.create", { creator, room_version: "10" }, { stateKey: "" });
  state.append(room, creator, "m.room.member", member(creator), { stateKey: creator });
  state.append(room, creator, "m.room.power_levels", {
    users: { [creator]: 100 }, users_default: 0, events_default: 0, state_default: 50,
    events: { [CALL_MEMBER]: 0 },
  }, { stateKey: "" });
  state.append(room, creator, "m.room.join_rules", { join_rule: "public" }, { stateKey: "" });
  state.append(room, creator, "m.room.name", { name }, { stateKey: "" });
  for (const user of users.slice(1))
    state.append(room, user, "m.room.member", member(user), { stateKey: user });
  if (encrypted) state.append(room, creator, "m.room.encryption", { algorithm: "m.megolm.v1.aes-sha2" }, { stateKey: "" });
  return room;
}

// The call memberships the server holds for a room: state key and content.
export function memberships(room) {
  return [...room.state.values()].filter((e) => e.type === CALL_MEMBER).map((e) => ({ key: e.state_key, sender: e.sender, content: e.content }));
}
