// Calls of programs whose microphones hear people reading (speech.mjs): everyone's voice goes in
// from before the first join, everyone joins right after the one before, everyone's speakers are
// listened to until LISTEN after the last join, and what each listener heard of each speaker is
// judged against what that speaker said (speechHearing.mjs).
import { performance } from "node:perf_hooks";
import { after, before } from "node:test";
import { sharedRoom, startCallWorld } from "./callWorld.mjs";
import { joinAndTime as join, leaveAll } from "./groupCall.mjs";
import { startProbe } from "./machineProbe.mjs";
import { speech, speechMicrophone } from "./speech.mjs";
import { BIN, binEnergies, firstHeard, judgeVoice } from "./speechHearing.mjs";

export const LISTEN = 20_000;
// A speaker is heard this soon after the later of the two joins.
export const HEARD_WITHIN = 1_500;
// The own voice that comes back from the others' echo paths is judged from this long after the
// last join on: the echo cancellers have that long to find their echo.
const ECHO_SETTLES = 2_000;

// How much of the time from `from` to `to` (ms) stalls of the machine took.
function stalledWithin(stalls, from, to) {
  let total = 0;
  for (const [start, end] of stalls) total += Math.max(0, Math.min(to, end) - Math.max(from, start));
  return total;
}

const pauseUntil = (moment) => new Promise((resolve) => setTimeout(resolve, Math.max(0, moment - performance.now())));

// For the tests of one file: the programs of `names` with one room everyone has open, and each
// one's reading, made before the first test and stopped after the last; set by then.
export function speechRoomForTests(names, roomName) {
  const group = { world: null, room: null, readings: {} };
  before(async () => {
    for (const name of names) group.readings[name] = speech(name);
    group.world = await startCallWorld(names);
    // Encrypted, as a new room is: the media server forwards the voices as they came.
    group.room = sharedRoom(group.world, roomName, { encrypted: true });
    for (const person of Object.values(group.world.people)) await person.openRoom(group.room.id);
  });
  after(() => group.world?.stop());
  return group;
}

// One call of everyone in `world` in `room` (open on every page), in the world's order, each
// reading `readings[name]` into the microphone (with `echo`, an echo path too: speech.mjs).
// Per listener and speaker what judgeVoice found, and when the speaker was first heard (ms after
// the later join); with `echo`, how far down each heard its own voice come back (dB). With
// `hears` (listener name to speaker name) each listener hears only that one speaker: the others
// are muted for her on her page, as she would mute them, and only that pair is judged.
export async function speechCall(world, room, readings, { echo = null, hears = null } = {}) {
  const people = Object.values(world.people);
  const mics = Object.fromEntries(people.map((p) => [p.name, speechMicrophone(p.pulse, { echo })]));
  const probe = startProbe();
  const joined = {};
  let recordings;
  const muted = hears ? people.flatMap((listener) => people
    .filter((p) => p !== listener && p.name !== hears[listener.name])
    .map((p) => [listener, `zorv-call-volume-${p.identity}`])) : [];
  try {
    for (const [listener, key] of muted)
      await listener.evaluate(`localStorage.setItem(${JSON.stringify(key)}, JSON.stringify({ volume: 1, muted: true }))`);
    recordings = Object.fromEntries(people.map((p) => [p.name, mics[p.name].listen()]));
    for (const p of people) mics[p.name].speak(readings[p.name]);
    for (const [i, p] of people.entries()) joined[p.name] = await join(p, i === 0 ? "Call" : "Join call");
    const last = Math.max(...Object.values(joined));
    await pauseUntil(last + LISTEN + 1_000);
    for (const r of Object.values(recordings)) await Promise.all([r.voice.stop(), r.heard.stop()]);
    const origin = Math.floor(Math.min(...Object.values(joined)) / BIN) - 100;
    const bins = Math.ceil(performance.now() / BIN) - origin;
    const lastBin = Math.floor(last / BIN) - origin;
    const voices = Object.fromEntries(people.map((p) => [p.name, binEnergies(recordings[p.name].voice.pieces, origin, bins)]));
    const heard = Object.fromEntries(people.map((p) => [p.name, binEnergies(recordings[p.name].heard.pieces, origin, bins)]));
    const end = lastBin + LISTEN / BIN;
    const result = {};
    for (const listener of people) {
      result[listener.name] = {};
      for (const speaker of people.filter((p) => p !== listener && (!hears || hears[listener.name] === p.name))) {
        const since = Math.floor(Math.max(joined[listener.name], joined[speaker.name]) / BIN) - origin;
        const { heardAt, spokeAt } = firstHeard(voices[speaker.name], heard[listener.name], since, end);
        const judged = heardAt === null ? null : judgeVoice({
          voice: voices[speaker.name], heard: heard[listener.name], from: heardAt, to: end, origin, stalls: probe.stalls,
        });
        // The wait counts from when the speaker first spoke in the call, less what stalls of the
        // whole machine took of it.
        const waitFrom = (origin + Math.max(since, spokeAt ?? since)) * BIN;
        const heardAfter = heardAt === null ? null : Math.max(0, (origin + heardAt) * BIN - waitFrom - stalledWithin(probe.stalls, waitFrom, (origin + heardAt) * BIN));
        result[listener.name][speaker.name] = { heardAfter: heardAfter === null ? null : Math.round(heardAfter), ...judged };
      }
      if (echo) result[listener.name].ownBack = ownVoiceBack(voices, heard, listener.name, lastBin + ECHO_SETTLES / BIN, end);
    }
    const stalls = probe.stalls.filter(([, to]) => to > last).map(([from, to]) => [Math.round(from - last), Math.round(to - from)]);
    return { joined, result, stalls };
  } finally {
    await probe.stop();
    if (recordings) for (const r of Object.values(recordings)) await Promise.all([r.voice.stop(), r.heard.stop()]);
    for (const mic of Object.values(mics)) await mic.stop();
    await leaveAll(room, people);
    for (const [listener, key] of muted) await listener.evaluate(`localStorage.removeItem(${JSON.stringify(key)})`);
  }
}

// How far below `own`'s voice at its microphone its speakers gave out sound while nobody else
// had spoken for 1.5 s (so that nothing of theirs could be on its way): its own voice coming back
// from the others' echo paths, and whatever noise. In dB; null when no such stretch came.
function ownVoiceBack(voices, heard, own, from, to) {
  const quietFor = 1_500 / BIN;
  const others = Object.keys(voices).filter((name) => name !== own);
  const loud = [];
  for (let i = from; i < to; i++) if (voices[own][i] >= 0) loud.push(voices[own][i]);
  loud.sort((a, b) => a - b);
  const spokenLevel = 0.01 * (loud[Math.floor(0.95 * loud.length)] ?? 0);
  let ownSum = 0, ownCount = 0, backSum = 0, backCount = 0;
  let quiet = 0;
  for (let i = from - quietFor; i < to; i++) {
    const anyOther = others.some((name) => !(voices[name][i] <= spokenLevel));
    quiet = anyOther ? 0 : quiet + 1;
    if (i < from) continue;
    if (voices[own][i] > spokenLevel) {
      ownSum += voices[own][i];
      ownCount++;
    }
    if (quiet > quietFor && heard[own][i] >= 0) {
      backSum += heard[own][i];
      backCount++;
    }
  }
  if (!ownCount || !backCount) return null;
  return Number((10 * Math.log10(ownSum / ownCount / Math.max(1e-12, backSum / backCount))).toFixed(1));
}

// The shortfalls of one call: a speaker not heard within HEARD_WITHIN, a stretch lost, and with
// an echo path an own voice back less than `echoDown` dB down.
export function speechFaults({ result }, { echoDown = null } = {}) {
  const faults = [];
  for (const [listener, speakers] of Object.entries(result)) {
    for (const [speaker, r] of Object.entries(speakers)) {
      if (speaker === "ownBack") {
        if (echoDown !== null && (r === null || r < echoDown)) faults.push(`${listener} heard the own voice back ${r} dB down`);
        continue;
      }
      if (r.heardAfter === null || r.heardAfter > HEARD_WITHIN) faults.push(`${listener} heard ${speaker} ${r.heardAfter ?? "never"} ms after the join`);
      for (const [bin, ms] of r.gaps ?? []) faults.push(`${listener} lost ${speaker} for ${ms} ms at bin ${bin}`);
    }
  }
  return faults;
}

// The shortfalls of one call's delay: a mouth-to-ear delay of `limit` ms or more once heard, and
// a change of it by more than 40 ms from one reading to the next (speech skipped or repeated).
export function delayFaults({ result }, limit = 300) {
  const faults = [];
  for (const [listener, speakers] of Object.entries(result)) {
    for (const [speaker, r] of Object.entries(speakers)) {
      if (speaker === "ownBack" || !r.delays) continue;
      const late = r.delays.filter(([, ms]) => ms >= limit);
      if (late.length) faults.push(`${listener} heard ${speaker} ${Math.max(...late.map(([, ms]) => ms))} ms late (${late.length} readings)`);
      for (const [bin, ms] of r.steps) faults.push(`${listener}: ${speaker}'s speech ${ms < 0 ? "skipped" : "repeated"} ${Math.abs(ms)} ms at bin ${bin}`);
    }
  }
  return faults;
}
