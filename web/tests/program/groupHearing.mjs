// What one listener of a group call heard of each other participant, read per tone in 40 ms
// windows stepping 10 ms.
import { RATE, toneLevels } from "./pulse.mjs";

// Tones a whole number of cycles long in a 40 ms window, so that each window reads each tone
// apart from the rest. An echo canceller that has not heard any echo yet takes a voice for the
// echo of what it plays nearby in the spectrum, and above about 2 kHz for the echo of any sound
// it plays, and holds it back for the five or six seconds until it has learnt that nothing
// echoes: with tones 150 Hz apart, or one at 2.5 kHz, each newcomer was unheard that long after
// her join. These lie below 2 kHz on the canceller's own 125 Hz grid, where what one plays
// leaks into no other's band.
export const GROUP_TONES = { ada: 500, bob: 1000, cy: 1500, dee: 2000 };
export const LISTEN = 20_000;
const WINDOW = RATE / 25;
const HOP = RATE / 100;
// A tone counts as there in a window from half its steady level on.
const PRESENT = 0.5;
export const LONGEST_GAP = 100;

// The moment each sample of a listening was heard: its piece's arrival, less what follows it in
// the piece.
function sampleTimes(pieces) {
  const ends = [];
  let end = 0;
  for (const piece of pieces) ends.push({ at: piece.at, end: (end += piece.samples.length) });
  return (index) => {
    for (const e of ends) if (index < e.end) return e.at - ((e.end - 1 - index) * 1000) / RATE;
    return ends.length ? ends[ends.length - 1].at : 0;
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0;
}

// Whether a gap from `from` to `to` comes of a stall of the whole machine: one that began
// before the gap ended, and ended at most as long before the gap began as sound takes through
// the buffers on its way from a microphone to a speaker.
const THROUGH_BUFFERS = 500;
export const machineMade = (stalls, from, to) => stalls.some(([start, end]) => start < to && end + THROUGH_BUFFERS > from);

// How much of the time from `from` to `to` lay in the reach of a stall (the stall and the
// THROUGH_BUFFERS after it), in ms.
function stalledWithin(stalls, from, to) {
  const reaches = stalls.map(([start, end]) => [Math.max(from, start), Math.min(to, end + THROUGH_BUFFERS)])
    .filter(([start, end]) => end > start).sort((a, b) => a[0] - b[0]);
  let total = 0;
  let covered = from;
  for (const [start, end] of reaches) {
    if (end > covered) total += end - Math.max(start, covered);
    covered = Math.max(covered, end);
  }
  return total;
}

// Per other participant: when they were first heard after both had joined (ms after the later
// join; `stalledBefore`: how much of that wait lay in the reach of a stall of the machine), their
// median level from `steadyFrom` for `listen` ms, the longest run of windows in that stretch in
// which they stayed below PRESENT of it (ms), and where such runs over LONGEST_GAP began (ms
// after `steadyFrom`) and how long they lasted. What the machine's stalls (`stalls`, from the
// probe) reached says nothing of the call: the level is read outside them (`judged`: over how
// many ms), and runs within them are listed apart (`stalled`) and count for nothing else.
export function readHearing({ pieces, others, joined, own, steadyFrom, listen = LISTEN, stalls = [] }) {
  const samples = new Int16Array(pieces.reduce((n, p) => n + p.samples.length, 0));
  let filled = 0;
  for (const p of pieces) {
    samples.set(p.samples, filled);
    filled += p.samples.length;
  }
  const timeOf = sampleTimes(pieces);
  const result = {};
  for (const other of others) {
    // A mixer catching up on a long queue plays 1 % fast for seconds, which moves a tone by one
    // bin of a 40 ms window: the level is the tone's at its own pitch or 1 % off, whichever
    // is louder.
    const tone = GROUP_TONES[other];
    const near = [tone * 0.99, tone, tone * 1.01].map((f) => toneLevels(samples, f, WINDOW, HOP));
    const levels = near[0].map((_, i) => Math.max(...near.map((l) => l[i])));
    const at = (i) => timeOf(i * HOP + WINDOW - 1);
    const steady = [];
    levels.forEach((level, i) => {
      const t = at(i);
      if (t >= steadyFrom + 40 && t <= steadyFrom + listen) steady.push({ level, t, stalled: machineMade(stalls, t - 40, t) });
    });
    const running = steady.filter((s) => !s.stalled);
    const level = median((running.length ? running : steady).map((s) => s.level));
    const since = Math.max(joined[other], joined[own]);
    let heardAfter = null;
    for (let i = 0; i < levels.length && level > 0; i++) {
      const t = at(i);
      if (t >= since && levels[i] >= PRESENT * level) {
        heardAfter = Math.round(t - since);
        break;
      }
    }
    const runs = [];  // [start, length] in ms after steadyFrom
    let run = 0;
    for (const s of steady) {
      run = s.level < PRESENT * level ? run + 1 : 0;
      if (run === 1) runs.push([Math.round(s.t - steadyFrom), 0]);
      if (run > 0) runs[runs.length - 1][1] = (run * HOP * 1000) / RATE;
    }
    const stalled = runs.filter(([start, length]) => machineMade(stalls, steadyFrom + start, steadyFrom + start + length));
    const gaps = runs.filter((r) => !stalled.includes(r));
    result[other] = {
      heardAfter, stalledBefore: Math.round(stalledWithin(stalls, since, since + (heardAfter ?? 0))),
      level: Number(level.toFixed(4)), longestGap: Math.max(0, ...gaps.map(([, length]) => length)),
      listened: (steady.length * HOP * 1000) / RATE, judged: (running.length * HOP * 1000) / RATE,
      gaps: gaps.filter(([, length]) => length > LONGEST_GAP),
      stalled: stalled.filter(([, length]) => length > LONGEST_GAP),
    };
  }
  return result;
}
