// One round of the sign-in benchmark, in a fresh home: the program started under the display, the
// sign-in form drawn, the memory of the program's process tree with the form idle, a sign-in on the
// test homeserver to an account with 20 rooms, the room list settled, and the memory 20 s after;
// with ZORV_BENCH_IDLE_CPU_MS, the processor time the tree then spends idle over that long.
// Prints one JSON line of figures; bench/shell/startup_bench.cpp runs it and reports them.
// Run: ZORV_PROGRAM=<zorv> node bench/shell/signInRound.mjs (under scripts/with-display).
import { closeSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startHomeserver } from "../../tests/homeserver/server.mjs";
import { freePort, mainPage, privateSessionBus, signIn, startKeyring, startProgram, until } from "../../web/tests/program/programHarness.mjs";

const ROOMS = 20;
const MESSAGES_PER_ROOM = 10;
const IDLE_MS = Number(process.env.ZORV_BENCH_IDLE_MS ?? 20_000);
const FORM_IDLE_MS = Number(process.env.ZORV_BENCH_FORM_IDLE_MS ?? 10_000);
const QUIET_MS = 1_000;
const IDLE_CPU_MS = Number(process.env.ZORV_BENCH_IDLE_CPU_MS ?? 0);

function seed(state) {
  const ada = "@ada:zorv.test";
  const bob = "@bob:zorv.test";
  for (let i = 0; i < ROOMS; i += 1) {
    const room = state.newRoom();
    state.append(room, bob, "m.room.create", { creator: bob, room_version: "10" }, { stateKey: "" });
    state.append(room, bob, "m.room.member", { membership: "join", displayname: "Bob" }, { stateKey: bob });
    state.append(room, bob, "m.room.name", { name: `Room ${i + 1}` }, { stateKey: "" });
    state.append(room, ada, "m.room.member", { membership: "join", displayname: "Ada" }, { stateKey: ada });
    for (let m = 0; m < MESSAGES_PER_ROOM; m += 1) state.append(room, m % 2 ? ada : bob, "m.room.message", { msgtype: "m.text", body: `Message ${m} in room ${i + 1}` });
  }
}

// The process tree below `pid`, each with its PSS in KiB and its kind (the engine's --type, with a
// utility process's sub-type).
function processTree(pid) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // Ended meanwhile.
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i += 1) for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  return tree.map((p) => {
    try {
      // The engine rewrites its processes' command lines into one line.
      const line = readFileSync(`/proc/${p}/cmdline`, "utf8").replaceAll("\0", " ");
      const type = /--type=(\S+)/.exec(line)?.[1];
      const sub = /--utility-sub-type=(\S+)/.exec(line)?.[1];
      const kind = p === pid ? "browser" : type === "utility" ? `utility:${sub?.split(".").at(-1) ?? "?"}` : (type ?? line.split(" ")[0].split("/").at(-1));
      const pss = Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, "utf8"))?.[1] ?? 0);
      return { pid: p, kind, pss };
    } catch {
      return { pid: p, kind: "ended", pss: 0 };
    }
  });
}

// The resident pages of each process (their frame numbers, from the kernel's page map; the
// benchmark runs as root, which may read them). Only mappings with resident pages are read.
function residentFrames(pid) {
  const frames = [];
  const smaps = readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n");
  const fd = openSync(`/proc/${pid}/pagemap`, "r");
  try {
    let range = null;
    for (const line of smaps) {
      const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
      if (head) range = [parseInt(head[1], 16) / 4096, parseInt(head[2], 16) / 4096];
      else if (range && line.startsWith("Rss:") && !/^Rss:\s+0 /.test(line)) {
        const pages = range[1] - range[0];
        const buffer = Buffer.alloc(pages * 8);
        readSync(fd, buffer, 0, buffer.length, range[0] * 8);
        for (let i = 0; i < pages; i += 1) {
          const entry = buffer.readBigUInt64LE(i * 8);
          if (entry >> 63n) frames.push(Number(entry & 0x7fffffffffffffn));
        }
      }
    }
  } finally {
    closeSync(fd);
  }
  return frames;
}

// The tree's memory two ways: PSS as the kernel counts it (a page shared with a process outside
// the tree, such as another engine's program running beside, counts only in part), and the same
// sum as if the tree ran alone (each resident page counted once, shared among the tree's
// processes that map it), which other programs on the machine do not move.
function memory(pid) {
  const processes = processTree(pid).map((p) => ({ ...p, frames: p.kind === "ended" ? [] : residentFrames(p.pid) }));
  const mappers = new Map();
  for (const { frames } of processes) for (const f of frames) mappers.set(f, (mappers.get(f) ?? 0) + 1);
  const byKind = {};
  const aloneByKind = {};
  for (const { kind, pss, frames } of processes) {
    byKind[kind] = (byKind[kind] ?? 0) + pss;
    aloneByKind[kind] = (aloneByKind[kind] ?? 0) + Math.round(frames.reduce((sum, f) => sum + 4 / mappers.get(f), 0));
  }
  return {
    totalKiB: processes.reduce((sum, p) => sum + p.pss, 0),
    aloneKiB: mappers.size * 4,
    byKind,
    aloneByKind,
    processes: processes.length,
  };
}

// The JavaScript heaps of the page and of any worker the engine lists (the service worker).
async function heaps(port) {
  const targets = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
  const out = {};
  for (const target of targets) {
    if (!target.webSocketDebuggerUrl) continue;
    const socket = new WebSocket(target.webSocketDebuggerUrl);
    const used = await new Promise((resolve) => {
      socket.onopen = () => socket.send(JSON.stringify({ id: 1, method: "Runtime.getHeapUsage" }));
      socket.onmessage = ({ data }) => resolve(JSON.parse(data).result?.usedSize ?? null);
      socket.onerror = () => resolve(null);
      setTimeout(() => resolve(null), 3_000);
    });
    socket.close();
    if (used !== null) out[`${target.type}:${new URL(target.url).pathname}`] = Math.round(used / 1024);
  }
  return out;
}

// Processor time of each process of the tree: utime+stime (clock ticks of 10 ms, the dead threads'
// included) and the threads' run time in ns from their schedstat, finer where each process spends
// only a few ms a second.
function cpuTimes(pid) {
  const times = new Map();
  for (const { pid: p, kind } of processTree(pid)) {
    if (kind === "ended") continue;
    try {
      const stat = readFileSync(`/proc/${p}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const threads = new Map();
      for (const tid of readdirSync(`/proc/${p}/task`)) {
        try {
          threads.set(tid, Number(readFileSync(`/proc/${p}/task/${tid}/schedstat`, "utf8").split(" ")[0]));
        } catch {
          // Ended meanwhile.
        }
      }
      times.set(p, { kind, ticks: Number(fields[11]) + Number(fields[12]), threads });
    } catch {
      // Ended meanwhile.
    }
  }
  return times;
}

// What the tree spent between two cpuTimes, in ms per s of `ms`, in all and by kind of process.
function cpuUse(before, after, ms) {
  const byKind = {};
  let ticks = 0;
  let ns = 0;
  for (const [p, { kind, ticks: t, threads }] of after) {
    const was = before.get(p);
    const processTicks = t - (was?.ticks ?? 0);
    let processNs = 0;
    for (const [tid, run] of threads) processNs += run - (was?.threads.get(tid) ?? 0);
    ticks += processTicks;
    ns += processNs;
    byKind[kind] = (byKind[kind] ?? 0) + processNs / 1e6 / (ms / 1000);
  }
  return { msPerS: (ticks * 10) / (ms / 1000), runMsPerS: ns / 1e6 / (ms / 1000), runByKind: byKind };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A desktop's session: a bus of its own with an unlocked keyring on it, where the session's
// secrets go at once. A bus that starts a keyring on demand would have it ask for a new keyring's
// password, and the program would wait out its limit and then say the secrets are kept in memory.
const busFolder = mkdtempSync(join(tmpdir(), "zorv-bench-bus-"));
const bus = await privateSessionBus(busFolder);
const keyring = await startKeyring(bus.address);
const hs = await startHomeserver({ users: [["ada", "pw-ada"], ["bob", "pw-bob"]] });
seed(hs.state);
const port = await freePort();
// The program's own requests to the homeserver (the sync's long poll) trust its test CA.
const extra = { QTWEBENGINE_CHROMIUM_FLAGS: `--ignore-certificate-errors-spki-list=${hs.spki} ${process.env.ZORV_BENCH_FLAGS ?? ""}`, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  SSL_CERT_FILE: hs.caFile, DBUS_SESSION_BUS_ADDRESS: bus.address };
const started = Date.now();
const program = await startProgram(extra);
const pid = program.child.pid;
const result = {};
let step = "the first screen";
try {
  // The form drawn: the frame after it is in the document. When it was already there, the first
  // painted frame of its page counts. The debugger can attach while the window still holds its
  // first empty document, which the page's load then replaces: the wait starts again in the page.
  const waitForForm = `new Promise((resolve) => {
    const drawn = (late) => requestAnimationFrame(() => requestAnimationFrame(() => resolve({ at: Date.now(), late })));
    if (document.querySelector("#zorv-sign-in")) return drawn(true);
    new MutationObserver((_, o) => { if (document.querySelector("#zorv-sign-in")) { o.disconnect(); drawn(false); } })
      .observe(document, { childList: true, subtree: true });
  })`;
  let page;
  let shown;
  for (let attempt = 0; !shown; attempt += 1) {
    page = await mainPage(port, Date.now() + 30_000);
    shown = await page.evaluate(waitForForm).catch((error) => {
      if (attempt > 2 || !/context was destroyed/.test(error.message)) throw error;
      page.close();
      return null;
    });
  }
  result.firstScreenMs = shown.at - started;
  result.firstScreenLate = shown.late;
  page.close();
  step = "the memory at the form";
  await sleep(FORM_IDLE_MS);
  result.form = memory(pid);
  result.form.heapsKiB = await heaps(port);

  step = "the sign-in";
  page = await mainPage(port, Date.now() + 10_000);
  // Marks the submit and every change of the room list; settled is the last change before a quiet second with all rooms in it.
  await page.evaluate(`(() => {
    window.__bench = { changes: [] };
    new MutationObserver(() => {
      if (document.querySelectorAll("a.zorv-room-row").length > 0) window.__bench.changes.push(performance.now());
    }).observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
    document.getElementById("zorv-sign-in").addEventListener("submit", () => (window.__bench.submitted = performance.now()), { capture: true });
  })()`);
  await signIn(page, hs.origin, "ada", "pw-ada");
  await until(async () => (await page.evaluate("document.querySelectorAll('a.zorv-room-row').length")) === ROOMS, Date.now() + 60_000, "the room list");
  const quietSince = async () => page.evaluate(`performance.now() - (window.__bench.changes.at(-1) ?? 0)`);
  await until(async () => (await quietSince()) >= QUIET_MS, Date.now() + 30_000, "the room list settled");
  const settled = await page.evaluate(`(() => {
    const rows = document.querySelectorAll("a.zorv-room-row").length;
    const last = window.__bench.changes.at(-1);
    return { rows, ms: last - window.__bench.submitted };
  })()`);
  result.signInToSettledMs = settled.ms;
  result.rooms = settled.rows;
  page.close();
  step = "the memory after the sign-in";
  await sleep(Math.max(0, IDLE_MS - QUIET_MS));
  result.signedIn = memory(pid);
  result.signedIn.heapsKiB = await heaps(port);
  if (IDLE_CPU_MS > 0) {
    step = "the idle processor time";
    // Nothing of the benchmark's talks to the program meanwhile: the pages' debugging sessions are closed.
    const before = cpuTimes(pid);
    const began = Date.now();
    await sleep(IDLE_CPU_MS);
    result.idleCpu = cpuUse(before, cpuTimes(pid), Date.now() - began);
  }
} catch (error) {
  const targets = await fetch(`http://127.0.0.1:${port}/json`).then((r) => r.json()).catch(() => []);
  throw new Error(`${step}: ${error.message}; the pages then: ${JSON.stringify(targets.map((t) => [t.type, t.url]))}`);
} finally {
  await program.stop();
  await hs.stop();
  await keyring.stop();
  bus.stop();
  rmSync(busFolder, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
