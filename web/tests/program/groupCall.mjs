// Calls of three and more programs: everyone plays a tone of their own into their microphone
// from the start, people join one after the other as fast as the call lets them, and every
// speaker monitor is listened to throughout. What each listener heard is then read per tone in
// 40 ms windows (stepping 10 ms): when each other participant was first heard, how loud each
// was against the others once all were in, and the longest stretch in which one fell silent.
import assert from "node:assert/strict";
import { performance } from "node:perf_hooks";
import { after, before } from "node:test";
import { memberships, sharedRoom, startCallWorld } from "./callWorld.mjs";
import { GROUP_TONES, LISTEN, LONGEST_GAP, readHearing } from "./groupHearing.mjs";
import { startProbe } from "./machineProbe.mjs";

// Quiet enough that three of them together stay below the mixer's limiter.
const AMPLITUDE = 0.2;
// How soon after a join the newcomer and the others hear each other.
export const HEARD_WITHIN = 1_500;
// The steady levels of the voices at one listener lie within this many decibels of each other.
export const LEVEL_SPREAD_DB = 3;
// How long those who stay are listened to after one leaves.
export const AFTER_LEAVE = 10_000;

// The programs of `names`, each playing its tone until the world stops.
export async function startGroupWorld(names) {
  const world = await startCallWorld(names);
  for (const person of Object.values(world.people)) {
    // A steady tone is what a noise suppressor learns to take for noise, and what an automatic
    // gain follows: both off, so that what arrives is what the microphone took.
    await person.evaluate(`localStorage.setItem("zorv-call-noise-suppression", "false"); localStorage.setItem("zorv-call-auto-gain-control", "false")`);
    const tone = person.pulse.tone(GROUP_TONES[person.name], AMPLITUDE);
    world.started.push(() => tone.stop());
  }
  return world;
}

// For the tests of one file: the programs of `names` with one room everyone has open, made
// before the first test and stopped after the last; `world` and `room` are set by then.
export function groupRoomForTests(names, roomName) {
  const group = { world: null, room: null };
  before(async () => {
    group.world = await startGroupWorld(names);
    group.room = sharedRoom(group.world, roomName);
    for (const person of Object.values(group.world.people)) await person.openRoom(group.room.id);
  });
  after(() => group.world?.stop());
  return group;
}

// When the page of `person` shows it in the call: the moment of the look before the one that
// found it joined, so that the join is taken no later than it happened plus one look.
export async function joinAndTime(person, button) {
  const text = `document.querySelector("[data-zorv-call]")?.textContent.trim() ?? null`;
  await person.until(`${text} === ${JSON.stringify(button)}`, button).catch(async (error) => {
    error.message += `: the call button reads ${JSON.stringify(await person.evaluate(text))}`;
    throw error;
  });
  await person.clickCall();
  const deadline = performance.now() + 20_000;
  for (;;) {
    const before = performance.now();
    const state = await person.frame(`d?.querySelector(".zorv-call-tile.zorv-local") ? "joined"
      : /^Could not join/.test(d?.querySelector(".zorv-call-status")?.textContent ?? "") ? d.querySelector(".zorv-call-status").textContent : ""`);
    if (state === "joined") return before;
    if (state) throw new Error(`${person.name}'s call page: ${state}`);
    if (performance.now() > deadline) throw new Error(`${person.name}: the call was not joined`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Everyone in `order` joins the call in `room` right after the one before has joined; everyone
// listens from before the first join until LISTEN after HEARD_WITHIN after the last. With a
// `leaver`, that one leaves `leaveAfter` ms after the last join instead (no sooner than
// HEARD_WITHIN), and the others are listened to from the leave for AFTER_LEAVE. Then all leave
// again. What each heard, read per tone; a gap while the machine ran nothing of ours in time
// (the probe saw every core taken, or the host keeping the processors) is the machine's, not
// the call's, and is set apart.
export async function callInOrder(world, room, order, { leaver = null, leaveAfter = HEARD_WITHIN } = {}) {
  const people = order.map((name) => world.people[name]);
  const listenings = new Map(people.map((p) => [p.name, p.pulse.listen()]));
  const probe = startProbe();
  const joined = {};
  const pauseUntil = (moment) => new Promise((resolve) => setTimeout(resolve, moment - performance.now()));
  try {
    for (const [i, person] of people.entries()) joined[person.name] = await joinAndTime(person, i === 0 ? "Call" : "Join call");
    const last = Math.max(...Object.values(joined));
    let steadyFrom = last + HEARD_WITHIN;
    let listen = LISTEN;
    let listeners = people;
    if (leaver) {
      await pauseUntil(last + Math.max(leaveAfter, HEARD_WITHIN));
      steadyFrom = performance.now();
      await world.people[leaver].clickInCall("leave");
      listen = AFTER_LEAVE;
      listeners = people.filter((p) => p.name !== leaver);
    }
    await pauseUntil(steadyFrom + listen + 200);
    for (const listening of listenings.values()) await listening.stop();
    const heard = Object.fromEntries(listeners.map((listener) => [listener.name, readHearing({
      pieces: listenings.get(listener.name).pieces,
      others: listeners.filter((p) => p !== listener).map((p) => p.name),
      joined,
      own: listener.name,
      steadyFrom,
      listen,
      stalls: probe.stalls,
    })]));
    // The stalls of the machine while the call was listened to: [ms after steadyFrom, length].
    const machine = probe.stalls.filter(([from, to]) => to > steadyFrom && from < steadyFrom + listen)
      .map(([from, to]) => [Math.round(from - steadyFrom), Math.round(to - from)]);
    // The wall clock at this process's time 0: the programs' logs are in wall-clock time.
    return { order, leaver, joined, listen, heard, machine, origin: performance.timeOrigin };
  } finally {
    await probe.stop();
    for (const listening of listenings.values()) await listening.stop();
    await leaveAll(room, people);
  }
}

export async function leaveAll(room, people) {
  await Promise.all(people.map((p) => p.clickInCall("leave").catch(() => undefined)));
  await Promise.all(people.map((p) => p.until(`document.querySelector("[data-zorv-call]")?.textContent.trim() === "Call"`, "the call over", 20_000)));
  const end = Date.now() + 20_000;
  while (memberships(room).some((m) => m.content.device_id)) {
    if (Date.now() > end) throw new Error(`memberships left: ${JSON.stringify(memberships(room))}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Everything a call in one order must meet; one message with every shortfall. A call that the
// machine's stalls reached for most of its listening says little of itself: test `t` is
// skipped with what was judged, rather than judged on what is left.
export function checkCall(t, { order, leaver, listen, heard }) {
  const judged = Math.min(...Object.values(heard).flatMap((voices) => Object.values(voices).map((v) => v.judged)));
  if (judged < listen / 2) {
    t.skip(`the machine stalled for most of the listening: ${judged} of ${listen} ms judged`);
    return;
  }
  const faults = [];
  for (const [listener, voices] of Object.entries(heard)) {
    const levels = Object.values(voices).map((v) => v.level);
    const loudest = Math.max(...levels);
    for (const [other, v] of Object.entries(voices)) {
      if (v.level < 0.01) faults.push(`${listener} never heard ${other} steadily (level ${v.level})`);
      // The wait counts only the time the machine ran the call.
      if (v.heardAfter === null || v.heardAfter - v.stalledBefore > HEARD_WITHIN) faults.push(`${listener} heard ${other} ${v.heardAfter ?? "never"} ms after the join`);
      if (v.listened < listen - 500) faults.push(`${listener} listened to ${other} for ${v.listened} ms only`);
      if (v.longestGap > LONGEST_GAP) faults.push(`${listener} lost ${other} for ${v.longestGap} ms`);
      if (v.level > 0 && 20 * Math.log10(loudest / v.level) > LEVEL_SPREAD_DB) faults.push(`${listener} heard ${other} at ${v.level} against ${loudest}`);
    }
  }
  const left = leaver ? `, ${leaver} left` : "";
  assert.deepEqual(faults, [], `joined in the order ${order.join(", ")}${left}: ${JSON.stringify(heard)}`);
}
