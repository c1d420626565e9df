// Speech as the microphones of program tests: sentences read by espeak-ng, made at test time,
// played over and over into a person's test PulseAudio daemon (pulse.mjs), and recorded where
// they go in and where the others' speakers give them out. Optionally a real echo path: what a
// program plays comes back into its own microphone, quieter and later.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { removeDir } from "../browser/harness.mjs";
import { RATE, pieces16 } from "./pulse.mjs";

// The sinks of the daemon startPulse makes: what is played into the first is the microphone.
const MIC = "zorv_mic";
const SPEAKERS = "zorv_speakers";
// Where the voice itself is played: it reaches the microphone through a loopback, beside the echo.
const VOICE = "zorv_voice";

// A voice of its own for each person, each reading a text of its own.
const READERS = {
  ada: { voice: "en-us", pitch: 35, speed: 165, text: "The old lighthouse stood at the end of the harbour wall. Every night its lamp turned slowly over the water, and the fishing boats came home by its light. In winter the storms threw the waves high over the wall, and the keeper wrote down the weather in a thick book." },
  bob: { voice: "en-gb", pitch: 70, speed: 175, text: "Bread is made from flour, water, salt and yeast. The dough is kneaded for ten minutes, left to rise in a warm place for an hour, shaped into a loaf and baked in a hot oven until the crust is brown and sounds hollow when you knock on it." },
  cy: { voice: "en-gb-scotland", pitch: 55, speed: 155, text: "The train left the station a little after nine. It ran along the river for a while, then climbed into the hills, past farms and small villages, and by noon the passengers could see the snow on the mountains far to the north." },
};

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `name`'s reading as 16-bit samples at RATE, its loudest peak at half of full scale, as a voice
// near a microphone gives.
export function speech(name) {
  const { voice, pitch, speed, text } = READERS[name];
  const dir = mkdtempSync(join(tmpdir(), "zorv-speech-"));
  try {
    const file = join(dir, "speech.wav");
    const made = spawnSync("espeak-ng", ["-v", voice, "-p", String(pitch), "-s", String(speed), "-w", file, text]);
    if (made.status !== 0) throw new Error(`espeak-ng: ${made.error?.message ?? made.stderr}`);
    return fromWave(readFileSync(file));
  } finally {
    removeDir(dir);
  }
}

// A mono 16-bit wave file's samples taken to RATE, by linear interpolation, peak at one half.
function fromWave(bytes) {
  let at = 12;
  let rate = 0;
  let data = null;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString("latin1", at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === "fmt ") rate = bytes.readUInt32LE(at + 12);
    if (id === "data") data = bytes.subarray(at + 8, Math.min(bytes.length, at + 8 + size));
    at += 8 + size + (size % 2);
  }
  if (!rate || !data) throw new Error("espeak-ng made no wave");
  const input = new Int16Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.length - (data.length % 2)));
  const out = new Float64Array(Math.floor((input.length * RATE) / rate));
  let peak = 0;
  for (let i = 0; i < out.length; i++) {
    const x = (i * rate) / RATE;
    const k = Math.floor(x);
    const next = input[Math.min(k + 1, input.length - 1)];
    out[i] = input[k] + (x - k) * (next - input[k]);
    peak = Math.max(peak, Math.abs(out[i]));
  }
  const scale = (0.5 * 32767) / (peak || 1);
  return Int16Array.from(out, (v) => Math.round(v * scale));
}

// Two readings cut into turns of `turn` ms: the first speaks in the first half of every period
// of two turns, the second in the second half, each falling silent `gap` ms before the other's
// turn. Each turn fades in and out over 5 ms.
export function inTurns(first, second, turn = 2_500, gap = 300) {
  const n = Math.round((turn * RATE) / 1000);
  const said = n - Math.round((gap * RATE) / 1000);
  const periods = Math.floor(Math.min(first.length, second.length) / n);
  const a = new Int16Array(2 * n * periods);
  const b = new Int16Array(2 * n * periods);
  const fade = RATE / 200;
  for (let p = 0; p < periods; p++) {
    for (let i = 0; i < said; i++) {
      const w = Math.min(1, i / fade, (said - 1 - i) / fade);
      a[2 * p * n + i] = Math.round(first[p * n + i] * w);
      b[(2 * p + 1) * n + i] = Math.round(second[p * n + i] * w);
    }
  }
  return [a, b];
}

// A PulseAudio tool against `pulse`'s daemon; its output.
function pactl(pulse, args) {
  const done = spawnSync("pactl", args, { env: { ...process.env, ...pulse.env }, encoding: "utf8", timeout: 5_000 });
  if (done.status !== 0) throw new Error(`pactl ${args.join(" ")}: ${done.stderr || done.error?.message}`);
  return done.stdout.trim();
}

// Ends a process group and waits for it.
async function endGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once("exit", resolve));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    // Gone meanwhile.
  }
  await Promise.race([ended, pause(2_000)]);
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {
    // Gone.
  }
}

// Where this process may, a player runs at the sound priority, as pulse.mjs's tones do: at an
// ordinary one a busy machine starved it and the voice fell silent at the microphone.
const AT_SOUND_PRIORITY = spawnSync("chrt", ["-r", "5", "true"]).status === 0 ? "chrt -r 5 " : "";

// Listens to `source` of `pulse`'s daemon, mono, from now on: the pieces as they came, each with
// the moment it came (performance.now()).
function record(pulse, source) {
  const child = spawn("parec", ["--raw", "--format=s16le", `--rate=${RATE}`, "--channels=1", "--latency-msec=10", "-d", source], {
    env: { ...process.env, ...pulse.env }, stdio: ["ignore", "pipe", "ignore"],
  });
  const pieces = pieces16(child.stdout);
  const ended = new Promise((resolve) => child.once("exit", resolve));
  return {
    pieces,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await ended;
    },
  };
}

// A pipe from `source` into `sink` of `pulse`'s daemon at `volume` (PulseAudio's scale, 65536
// unchanged): both ends on the daemon's one clock, with no resampling, as a sound card's
// speakers and microphone share theirs. PulseAudio's loopback module adapts its rate to hold its
// latency, which an echo canceller cannot follow. `latency` (ms) is what the player holds.
function pipe(pulse, source, sink, volume = 65536, latency = 20) {
  return spawn("sh", ["-c", `parec --raw --format=s16le --rate=${RATE} --channels=1 --latency-msec=20 -d ${source} | ${AT_SOUND_PRIORITY}pacat --raw --format=s16le --rate=${RATE} --channels=1 --latency-msec=${latency} --volume=${volume} -d ${sink}`], {
    env: { ...process.env, ...pulse.env }, stdio: "ignore", detached: true,
  });
}

// `pulse`'s microphone made of a voice: a sink of its own that the voice is played into, piped
// into the microphone; with `echo`, what the program plays also comes back into its microphone,
// `echo.db` decibels down, through a pipe of its own holding `echo.buffer` ms of sound (20 unless
// told; its delay on top of the speakers' own buffer is about half of that, and a small buffer
// underruns on a busy machine, which moves that delay). `speak(samples)` plays a reading over
// and over until `quiet()`; `listen()` records the voice as it goes in (`voice`) and the speakers
// (`heard`). `stop()` ends it all.
export function speechMicrophone(pulse, { echo = null } = {}) {
  const modules = [];
  modules.push(pactl(pulse, ["load-module", "module-null-sink", `sink_name=${VOICE}`, `rate=${RATE}`, "channels=1"]));
  const pipes = [pipe(pulse, `${VOICE}.monitor`, MIC)];
  // PulseAudio's software volume is cubic in the amplitude.
  if (echo) pipes.push(pipe(pulse, `${SPEAKERS}.monitor`, MIC, Math.round(65536 * Math.cbrt(10 ** (echo.db / 20))), echo.buffer));
  const dir = mkdtempSync(join(tmpdir(), "zorv-speech-play-"));
  let player = null;
  return {
    speak(samples) {
      const file = join(dir, "reading.raw");
      writeFileSync(file, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength));
      player = spawn("sh", ["-c", `while cat "$0"; do :; done | ${AT_SOUND_PRIORITY}pacat --raw --format=s16le --rate=${RATE} --channels=1 --latency-msec=100 -d ${VOICE}`, file], {
        env: { ...process.env, ...pulse.env }, stdio: "ignore", detached: true,
      });
    },
    async quiet() {
      if (player) await endGroup(player);
      player = null;
    },
    listen() {
      return { voice: record(pulse, `${VOICE}.monitor`), heard: record(pulse, `${SPEAKERS}.monitor`) };
    },
    async stop() {
      await this.quiet();
      for (const p of pipes) await endGroup(p);
      for (const module of modules.reverse()) {
        try {
          pactl(pulse, ["unload-module", module]);
        } catch {
          // The daemon is gone already.
        }
      }
      removeDir(dir);
    },
  };
}
