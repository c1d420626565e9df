// What a listener of a call heard of a speaker's voice, judged against the voice as it went into
// the speaker's microphone: short-time energy in 10 ms bins on the test's clock, the delay from
// mouth to ear tracked over the call, and the stretches in which the speaker spoke and the
// listener got under a tenth of what it should have.
import { RATE } from "./pulse.mjs";
import { machineMade } from "./groupHearing.mjs";

export const BIN = 10;  // ms
const PER_BIN = (RATE * BIN) / 1000;
// The delay is read every TRACK_STEP ms from the voice's energy over TRACK_WINDOW ms around it.
const TRACK_STEP = 250;
const TRACK_WINDOW = 2_000;
const MAX_DELAY = 1_500;
// Loss is read over windows of three bins.
const SMOOTH = 3;
// A window counts as spoken from this share of the loud speech's energy on (20 dB down).
const SPOKEN = 0.01;
// What the listener got counts as lost under this share of what the voice should give there.
export const LOST = 0.1;

// The energy of a recording (pieces with their arrival, from speech.mjs) per bin of the test's
// clock, from bin `origin` on. The recorder loses no samples, so the sample count is its clock;
// the piece that came soonest after its samples tells where that clock stands.
export function binEnergies(pieces, origin, bins) {
  let end = 0;
  let start = Infinity;
  for (const piece of pieces) {
    end += piece.samples.length;
    start = Math.min(start, piece.at - (end * 1000) / RATE);
  }
  const sums = new Float64Array(bins);
  const counts = new Uint32Array(bins);
  let index = 0;
  for (const piece of pieces) {
    for (const s of piece.samples) {
      const bin = Math.floor((start + (index++ * 1000) / RATE) / BIN) - origin;
      if (bin >= 0 && bin < bins) {
        sums[bin] += (s / 32768) ** 2;
        counts[bin] += 1;
      }
    }
  }
  return Float64Array.from(sums, (sum, i) => (counts[i] >= PER_BIN / 2 ? sum / counts[i] : NaN));
}

const smooth = (energies, i) => {
  let sum = 0;
  for (let k = 0; k < SMOOTH; k++) {
    const v = energies[i + k];
    if (!(v >= 0)) return NaN;
    sum += v;
  }
  return sum / SMOOTH;
};

function quantile(values, q) {
  const sorted = values.filter((v) => v >= 0).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : 0;
}

// The delay (in bins) at which the heard energy follows the voice's best around bin `centre`:
// the correlation of their log energies over the window, or null where the voice said too
// little there or nothing followed it well.
function delayAt(voice, heard, centre, spokenLevel) {
  const half = TRACK_WINDOW / BIN / 2;
  const from = Math.max(0, centre - half);
  const to = Math.min(voice.length, centre + half);
  const log = (v) => Math.log10(v + 1e-9);
  const xs = [];
  for (let i = from; i < to; i++) if (voice[i] >= 0) xs.push(i);
  if (xs.filter((i) => voice[i] > spokenLevel).length < 0.2 * (to - from)) return null;
  let best = null;
  for (let lag = 0; lag <= MAX_DELAY / BIN; lag++) {
    let n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (const i of xs) {
      const y = heard[i + lag];
      if (!(y >= 0)) continue;
      const x = log(voice[i]);
      const ly = log(y);
      n++; sx += x; sy += ly; sxx += x * x; syy += ly * ly; sxy += x * ly;
    }
    if (n < 0.5 * (to - from)) continue;
    const r = (n * sxy - sx * sy) / Math.sqrt(Math.max(1e-12, (n * sxx - sx * sx) * (n * syy - sy * sy)));
    if (!best || r > best.r) best = { lag, r };
  }
  return best && best.r > 0.6 ? best.lag : null;
}

// What `heard` (the listener's speakers) got of `voice` (the speaker's microphone), both bin
// energies from binEnergies with the same origin, judged from bin `from` to bin `to`:
// - delays: [bin, ms] the mouth-to-ear delay as tracked;
// - steps: [bin, ms] where that delay changed by more than 40 ms from one reading to the next
//   (speech skipped where it fell, repeated where it grew);
// - gaps: [bin, ms] the stretches over `longest` ms in which the voice spoke and the listener got
//   under LOST of it, less those a stall of the machine reached (`stalls` in the test's clock,
//   `origin` the first bin's).
export function judgeVoice({ voice, heard, from, to, origin, stalls = [], longest = 100 }) {
  const spokenSmooth = [];
  for (let i = from; i < to; i++) spokenSmooth.push(smooth(voice, i));
  const spokenLevel = SPOKEN * quantile(spokenSmooth, 0.95);
  const delays = [];
  for (let c = from; c < to; c += TRACK_STEP / BIN) {
    const lag = delayAt(voice, heard, c, spokenLevel / SMOOTH);
    if (lag !== null) delays.push([c, lag * BIN]);
  }
  const steps = [];
  for (let k = 1; k < delays.length; k++)
    if (Math.abs(delays[k][1] - delays[k - 1][1]) > 40) steps.push([delays[k][0], delays[k][1] - delays[k - 1][1]]);
  // The delay at bin i: the reading nearest to it.
  let near = 0;
  const delayOf = (i) => {
    while (near + 1 < delays.length && Math.abs(delays[near + 1][0] - i) <= Math.abs(delays[near][0] - i)) near++;
    return delays.length ? delays[near][1] / BIN : null;
  };
  // Per bin: spoken, and how much came of it against how much should have.
  const rows = [];
  for (let i = from; i < to; i++) {
    const lag = delayOf(i);
    const v = smooth(voice, i);
    const h = lag === null ? NaN : smooth(heard, i + lag);
    rows.push({ i, spoken: v > spokenLevel, v, h });
  }
  // What the listener gets of the voice at the level the call gives it: the ratio over the
  // spoken bins within 1.5 s, so that a gain that changes over the call is followed.
  const reach = 1_500 / BIN;
  const gaps = [];
  let run = 0;
  let sumV = 0, sumH = 0, lo = 0, hi = 0;
  const valid = (r) => r.spoken && r.h >= 0;
  rows.forEach((row, k) => {
    while (hi < rows.length && hi <= k + reach) {
      if (valid(rows[hi])) { sumV += rows[hi].v; sumH += rows[hi].h; }
      hi++;
    }
    while (lo < k - reach) {
      if (valid(rows[lo])) { sumV -= rows[lo].v; sumH -= rows[lo].h; }
      lo++;
    }
    const gain = sumV > 0 ? sumH / sumV : 0;
    const lost = valid(row) && row.h < LOST * gain * row.v;
    run = lost ? run + 1 : 0;
    if (run === 1) gaps.push([row.i, 0]);
    if (run > 0) gaps[gaps.length - 1][1] = run * BIN;
  });
  const atMs = (bin) => (origin + bin) * BIN;
  const long = gaps.filter(([, ms]) => ms > longest);
  return {
    delays: delays.map(([bin, ms]) => [bin, ms]),
    steps,
    gaps: long.filter(([bin, ms]) => !machineMade(stalls, atMs(bin), atMs(bin) + ms)),
    stalled: long.filter(([bin, ms]) => machineMade(stalls, atMs(bin), atMs(bin) + ms)),
    spoken: rows.filter(valid).length * BIN,
  };
}

// When the listener first heard the voice from bin `from` on: the first bin at which it got a
// tenth of the voice's loud speech energy (null when never), and the first bin from `from` on at
// which the voice spoke, so that a reading that begins in a pause is not taken for a late one.
export function firstHeard(voice, heard, from, to) {
  const loud = [];
  for (let i = from; i < to; i++) loud.push(smooth(voice, i));
  const spoken = SPOKEN * quantile(loud, 0.95);
  let spokeAt = null;
  for (let i = from; i < to && spokeAt === null; i++) if (smooth(voice, i) > spoken) spokeAt = i;
  for (let i = from; i < to; i++) if (smooth(heard, i) > LOST * spoken) return { heardAt: i, spokeAt };
  return { heardAt: null, spokeAt };
}
