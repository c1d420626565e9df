// A private PulseAudio server for one program under test: a daemon on a socket in a temporary
// folder with two null sinks, "zorv_mic" (whose monitor is the default source: what is played
// into it is the program's microphone) and "zorv_speakers" (the default sink: its monitor is what
// the program plays). Tones go into the microphone, recordings come from the speakers.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually } from "../../../tests/support/eventually.mjs";
import { removeDir } from "../browser/harness.mjs";

export const RATE = 48_000;
const MIC = "zorv_mic";
const SPEAKERS = "zorv_speakers";

// The weight of this process's scheduling group (its autogroup's nice value), where the kernel
// tells it. A process started in a session of its own gets a group of its own at the default
// weight; one that takes this value back shares the processor as this process does.
const OWN_GROUP_WEIGHT = (() => {
  try {
    return /nice (-?\d+)/.exec(readFileSync("/proc/self/autogroup", "utf8"))?.[1] ?? null;
  } catch {
    return null;
  }
})();

// How a tone player is started at the program's sound priority, where this process may give it.
const AT_SOUND_PRIORITY = spawnSync("chrt", ["-r", "5", "true"]).status === 0 ? "chrt -r 5 " : "";

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Runs a PulseAudio tool against the daemon; its output, or an error when it fails or takes
// longer than `limit`.
function tool(env, command, args, limit = 5_000) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (c) => (out += c));
    child.stderr.on("data", (c) => (err += c));
    const timer = setTimeout(() => child.kill("SIGKILL"), limit);
    child.on("error", reject);
    child.on("exit", (code) => {
      clearTimeout(timer);
      if (code === 0) resolve(out);
      else reject(new Error(`${command} ${args.join(" ")}: ${code ?? "killed"} ${err.trim()}`));
    });
  });
}

// Ends a child (with the processes of its group, for one started as a group of its own) and
// waits for it, at most 2 s before it is killed.
async function end(child, group = false) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once("exit", resolve));
  const kill = (signal) => {
    try {
      if (group) process.kill(-child.pid, signal);
      else child.kill(signal);
    } catch {
      // Gone meanwhile.
    }
  };
  kill("SIGTERM");
  const late = setTimeout(() => kill("SIGKILL"), 2_000);
  await ended;
  clearTimeout(late);
}

// The 16-bit samples of a raw stream as they come, each piece with the moment it came
// (performance.now()); an odd byte waits for the next chunk.
export function pieces16(stream) {
  const pieces = [];
  let odd = Buffer.alloc(0);
  stream.on("data", (chunk) => {
    const bytes = Buffer.concat([odd, chunk]);
    const whole = bytes.length - (bytes.length % 2);
    odd = bytes.subarray(whole);
    const copy = Buffer.from(bytes.subarray(0, whole));
    pieces.push({ at: performance.now(), samples: new Int16Array(copy.buffer, copy.byteOffset, whole / 2) });
  });
  return pieces;
}

export async function startPulse(name) {
  const dir = mkdtempSync(join(tmpdir(), `zorv-pulse-${name}-`));
  mkdirSync(join(dir, "home"));
  mkdirSync(join(dir, "run"), { mode: 0o700 });
  const socket = join(dir, "native");
  writeFileSync(join(dir, "server.pa"), [
    `load-module module-null-sink sink_name=${MIC} rate=${RATE} channels=1 sink_properties="device.description='Zorv test microphone'"`,
    `load-module module-null-sink sink_name=${SPEAKERS} rate=${RATE} channels=2 sink_properties="device.description='Zorv test speakers'"`,
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    `set-default-sink ${SPEAKERS}`,
    `set-default-source ${MIC}.monitor`,
    "",
  ].join("\n"));
  // The environment of a client of this daemon (the program, and the tools here).
  const clientEnv = { PULSE_SERVER: `unix:${socket}`, PULSE_RUNTIME_PATH: join(dir, "run") };
  const env = { ...process.env, HOME: join(dir, "home"), XDG_RUNTIME_DIR: join(dir, "run"), ...clientEnv };
  delete env.PULSE_SINK;
  delete env.PULSE_SOURCE;
  // Off the session bus (every daemon there claims one name) and off the display.
  const daemonEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: "disabled:" };
  delete daemonEnv.DISPLAY;
  const daemon = spawn("pulseaudio", [
    "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=no", "--disallow-exit", "--use-pid-file=no",
    // As a desktop's sound server does, it runs ahead of ordinary work (where it may), so that
    // the builds and tests beside it on this machine do not starve the sound it carries.
    "--realtime=yes", "--high-priority=yes", "--log-target=stderr", "-F", join(dir, "server.pa"),
  ], { env: daemonEnv, stdio: ["ignore", "ignore", "pipe"] });
  let daemonLog = "";
  daemon.stderr.on("data", (c) => (daemonLog = (daemonLog + c).slice(-4_000)));
  const children = [daemon];
  const groups = [];  // tone players, each a process group

  // Up once it answers; one that ended will not come up.
  const answers = async () => daemon.exitCode !== null || (existsSync(socket) && (await tool(env, "pactl", ["info"]).then(() => true, () => false)));
  const up = await eventually(answers, "the test's PulseAudio server", { deadline: Date.now() + 10_000 }).then(() => daemon.exitCode === null, () => false);
  if (!up) {
    await end(daemon);
    removeDir(dir);
    throw new Error(`the test's PulseAudio server did not start: ${daemonLog}`);
  }
  // Its main thread carries every client's sound between the client's socket and the devices'
  // threads (which the daemon runs in real time itself): it runs at the program's sound priority
  // too, where this process may. At the daemon's own raised nice value a machine busy with
  // builds held it up for 100 ms and more, and the microphone's frames reached the program late
  // and all at once.
  await tool(env, "chrt", ["-r", "-p", "5", String(daemon.pid)]).catch(() => undefined);
  // A null sink sleeps through blocks of up to 2 s until someone asks for less: a recorder of
  // each monitor that asks for 10 ms, as the program's streams do, keeps it at sound speed. It
  // takes the monitor's own format, so nothing is resampled; a player of silence at 10 ms made
  // the sink render every 2.5 ms, resampled from its own rate all the while.
  for (const sink of [MIC, SPEAKERS]) {
    const keeper = spawn("parec", ["--latency-msec=10", "--raw", "--fix-format", "--fix-rate", "--fix-channels", "-d", `${sink}.monitor`], { env, stdio: "ignore" });
    children.push(keeper);
  }

  return {
    env: clientEnv,
    // Plays a sine of `frequency` Hz into the microphone until stopped: one second of it, over
    // and over, by a shell of its own, so that the sound goes on whatever this process is busy
    // with meanwhile (reading a recording, driving pages). Its session (so that it ends with
    // all its processes) takes this process's weight back: at the default weight a busy machine
    // would starve it before the programs it feeds, and every listener would lose that voice.
    // The player itself runs at the sound priority as the daemon and the program's sound threads
    // do: at an ordinary one a busy machine held it up for more than its queue, the microphone
    // fell silent, and every listener lost that voice at once. It keeps 100 ms queued at the
    // daemon: a real microphone goes on taking sound while the machine holds the daemon or the
    // player up for a few tens of milliseconds, and with 20 ms this one fell silent then; the
    // echo canceller, still learning that nothing of the speakers comes back, then closed on the
    // silence and opened again only over the next 70 ms. The reading shell stays ordinary: the
    // pipe holds over half a second.
    tone(frequency, amplitude = 0.3) {
      const file = join(dir, `tone-${frequency}-${amplitude}.raw`);
      const second = Buffer.alloc(RATE * 2);
      for (let i = 0; i < RATE; i++)
        second.writeInt16LE(Math.round(Math.sin((2 * Math.PI * frequency * i) / RATE) * amplitude * 32767), i * 2);
      writeFileSync(file, second);
      const weigh = OWN_GROUP_WEIGHT === null ? "" : `echo ${OWN_GROUP_WEIGHT} > /proc/self/autogroup 2>/dev/null; `;
      const player = spawn("sh", ["-c", `${weigh}while cat "$0"; do :; done | ${AT_SOUND_PRIORITY}pacat --raw --format=s16le --rate=${RATE} --channels=1 --latency-msec=100 -d ${MIC}`, file], {
        env, stdio: "ignore", detached: true,
      });
      groups.push(player);
      return { stop: () => end(player, true) };
    },
    // Listens to what the program plays, mono, as it comes: each piece with the moment it came
    // (performance.now()).
    listen() {
      const child = spawn("parec", ["--raw", "--format=s16le", `--rate=${RATE}`, "--channels=1", "--latency-msec=10", "-d", `${SPEAKERS}.monitor`], {
        env, stdio: ["ignore", "pipe", "ignore"],
      });
      children.push(child);
      const pieces = pieces16(child.stdout);
      return {
        pieces,
        // Every sample heard so far.
        samples() {
          const out = new Int16Array(pieces.reduce((n, p) => n + p.samples.length, 0));
          let at = 0;
          for (const p of pieces) out.set(p.samples, (at += p.samples.length) - p.samples.length);
          return out;
        },
        stop: () => end(child),
      };
    },
    // Records what the program plays, mono, for `ms` milliseconds: 16-bit samples.
    async record(ms) {
      const listening = this.listen();
      await pause(ms);
      await listening.stop();
      return listening.samples();
    },
    // The program's streams on this daemon: "sink-inputs" (its playback) or "source-outputs".
    async streams(kind) {
      return (await tool(env, "pactl", ["list", "short", kind])).trim().split("\n").filter(Boolean);
    },
    async stop() {
      for (const player of groups) await end(player, true);
      for (const child of children.reverse()) await end(child);
      removeDir(dir);
    },
  };
}

// What a recording holds: its loudness (root mean square, 0 to 1) and how much of that lies at
// `frequency` (the share of the energy, 0 to 1, by the Goertzel filter).
export function analyse(samples, frequency) {
  let energy = 0;
  for (const s of samples) energy += (s / 32768) ** 2;
  const rms = samples.length ? Math.sqrt(energy / samples.length) : 0;
  const w = (2 * Math.PI * frequency) / RATE;
  const coefficient = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (const s of samples) {
    const s0 = s / 32768 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // A pure tone of amplitude a over n samples gives power (a n / 2)^2 and energy a^2 n / 2.
  const share = energy > 0 ? (2 * power) / (samples.length * energy) : 0;
  return { rms, share };
}

// `analyse` over a longer recording, robust to how a loaded player plays: the share at
// `frequency` is the median over 40 ms windows. Over the whole recording the filter is only
// about 2 Hz wide, and a mixer catching up on a late queue plays the tone 1 % sharp (444 Hz)
// for seconds at a time; a 40 ms window is 25 Hz wide, and the median passes over a window
// with a dropout in it.
export function analyseSteady(samples, frequency, window = RATE / 25) {
  const { rms } = analyse(samples, frequency);
  const shares = [];
  for (let at = 0; at + window <= samples.length; at += window) {
    shares.push(analyse(samples.subarray(at, at + window), frequency).share);
  }
  shares.sort((a, b) => a - b);
  const share = shares.length ? shares[Math.floor(shares.length / 2)] : 0;
  return { rms, share };
}

// When a listening (from listen()) first held what `check` asks of the last `window` samples,
// counting only pieces that came after `since`; null while it has not.
export function firstHeard(listening, check, frequency, since, window = RATE / 50) {
  let recent = new Int16Array(0);
  for (const piece of listening.pieces) {
    if (piece.at < since) continue;
    const joined = new Int16Array(recent.length + piece.samples.length);
    joined.set(recent);
    joined.set(piece.samples, recent.length);
    recent = joined.subarray(Math.max(0, joined.length - window));
    if (recent.length === window && check(analyse(recent, frequency))) return piece.at;
  }
  return null;
}

// The amplitude (0 to 1) of a tone of `frequency` in each window of `window` samples, the
// windows `hop` samples apart. A frequency with a whole number of cycles in the window reads
// other such tones as nothing.
export function toneLevels(samples, frequency, window, hop) {
  const coefficient = 2 * Math.cos((2 * Math.PI * frequency) / RATE);
  const levels = [];
  for (let at = 0; at + window <= samples.length; at += hop) {
    let s1 = 0;
    let s2 = 0;
    for (let i = at; i < at + window; i++) {
      const s0 = samples[i] / 32768 + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const power = Math.max(0, s1 * s1 + s2 * s2 - coefficient * s1 * s2);
    levels.push((2 * Math.sqrt(power)) / window);
  }
  return levels;
}
