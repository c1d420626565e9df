// Shared steps of the program tests: a free port, the program under the test display with its
// webview reachable over the remote debugging protocol, screen grabs.
import { spawn, execFile } from "node:child_process";
import { closeSync, existsSync, lstatSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { eventually } from "../../../tests/support/eventually.mjs";
import { outputDir, removeDir } from "../browser/harness.mjs";

const run = promisify(execFile);

export const freePort = () =>
  new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

export async function grabScreen(name) {
  await run("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-i", process.env.DISPLAY, "-frames:v", "1", join(outputDir, name)]);
}

// The remote-debugging session of the program's main page, once it shows it.
export function mainPage(port, deadline) {
  return eventually(async () => {
    try {
      const targets = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
      const target = targets.find((t) => t.type === "page" && t.url.startsWith("http://127.0.0.1:"));
      return target ? await session(target.webSocketDebuggerUrl) : null;
    } catch {
      return null;  // not listening yet
    }
  }, "the main window's page", { deadline, every: 200 });
}

function session(url) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url);
    const waiting = new Map();
    let next = 1;
    socket.onerror = () => reject(new Error("the debugging connection failed"));
    socket.onmessage = ({ data }) => {
      const message = JSON.parse(data);
      waiting.get(message.id)?.(message);
      waiting.delete(message.id);
    };
    const send = (method, params = {}) =>
      new Promise((done, fail) => {
        const id = next++;
        waiting.set(id, (message) => (message.error ? fail(new Error(message.error.message)) : done(message.result)));
        socket.send(JSON.stringify({ id, method, params }));
      });
    const evaluate = async (expression) => {
      const answer = await send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
      if (answer.exceptionDetails)
        throw new Error(`the page threw: ${answer.exceptionDetails.exception?.description ?? answer.exceptionDetails.text}`);
      return answer.result.value;
    };
    // A picture of the page as it is drawn now (PNG), saved in the tests' output folder when named.
    const screenshot = async (name) => {
      const { data } = await send("Page.captureScreenshot", { format: "png" });
      const png = Buffer.from(data, "base64");
      if (name) writeFileSync(join(outputDir, name), png);
      return png;
    };
    socket.onopen = () => resolve({ send, evaluate, screenshot, close: () => socket.close() });
  });
}

// Waits until check() gives something true (and gives it back), by `deadline` (a Date.now() time).
export const until = (check, deadline, what) => eventually(check, what, { deadline, every: 100 });

// A session bus in `folder`: a dbus-daemon with no service folders, so nothing is started on
// demand (no keyring comes unless the test starts one).
export async function privateSessionBus(folder) {
  const socket = join(folder, "bus");
  writeFileSync(join(folder, "bus.conf"), `<busconfig><type>session</type><listen>unix:path=${socket}</listen>
    <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`);
  const daemon = spawn("dbus-daemon", ["--nofork", "--nopidfile", `--config-file=${join(folder, "bus.conf")}`], { stdio: "ignore" });
  await until(async () => existsSync(socket), Date.now() + 10_000, "the session bus");
  return { address: `unix:path=${socket}`, stop: () => daemon.kill("SIGTERM") };
}

// An unlocked keyring on the session bus at `address`, as a person's desktop has one: a store
// goes in at once, with no prompt. Without one a bus may start a keyring on demand that asks for
// a new keyring's password at the first store, and nobody answers it. Its stop() ends it.
export async function startKeyring(address) {
  const folder = mkdtempSync(join(tmpdir(), "zorv-keyring-"));
  const runtime = join(folder, "run");
  mkdirSync(join(folder, "data"));
  mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, HOME: folder, XDG_DATA_HOME: join(folder, "data"), XDG_RUNTIME_DIR: runtime };
  const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--components=secrets", "--unlock"], { stdio: ["pipe", "ignore", "inherit"], env });
  daemon.stdin.end("zorv-test-keyring");
  const owned = async () => (await run("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { env })).stdout.includes("true");
  await until(owned, Date.now() + 20_000, "the keyring on the bus");
  return {
    async stop() {
      if (daemon.exitCode === null && daemon.signalCode === null) {
        const ended = new Promise((resolve) => daemon.once("exit", resolve));
        daemon.kill();
        await ended;
      }
      removeDir(folder);
    },
  };
}

// Signs in through the page's own form.
export async function signIn(page, homeserver, user, password) {
  await until(async () => await page.evaluate("!!document.querySelector('#zorv-sign-in')"), Date.now() + 40_000, "the sign-in form");
  await page.evaluate(`(() => {
    const set = (name, value) => (document.getElementById("zorv-sign-in-" + name).value = value);
    set("user", ${JSON.stringify(user)});
    set("password", ${JSON.stringify(password)});
    set("homeserver", ${JSON.stringify(homeserver)});
    document.getElementById("zorv-sign-in").requestSubmit();
  })()`);
}

// Starts the program in a home folder of its own; extraEnv adds to its environment. With a
// logName its standard output and error go to that file in the tests' output folder. A home
// given (a restart in the same folders) is the caller's to remove; one made here goes at stop().
export async function startProgram(extraEnv = {}, { logName, home: givenHome } = {}) {
  const program = process.env.ZORV_PROGRAM;
  if (!program) throw new Error("ZORV_PROGRAM names the program");
  if (!process.env.DISPLAY) throw new Error("a display is needed (scripts/with-display)");
  const home = givenHome ?? mkdtempSync(join(tmpdir(), "zorv-home-"));
  const runtime = join(home, "run");
  mkdirSync(runtime, { mode: 0o700, recursive: true });
  const debugPort = await freePort();
  const log = logName ? openSync(join(outputDir, logName), "w") : null;
  const child = spawn(program, [], {
    stdio: log === null ? ["ignore", "inherit", "inherit"] : ["ignore", log, log],
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_RUNTIME_DIR: runtime,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      // Tests run as root, where Chromium refuses its sandbox.
      QTWEBENGINE_DISABLE_SANDBOX: "1",
      ...extraEnv,
    },
  });
  if (log !== null) closeSync(log);
  return {
    child,
    home,
    page: () => mainPage(debugPort, Date.now() + 30_000),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5_000))]);
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }
      if (!givenHome) removeDir(home);
    },
  };
}

// Every regular file under `folder`, read now.
export function snapshot(folder) {
  const files = new Map();
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const info = lstatSync(path, { throwIfNoEntry: false });
      if (info?.isDirectory()) walk(path);
      else if (info?.isFile()) {
        try {
          files.set(path, readFileSync(path));
        } catch {
          // Gone while read: the engine replaces its files.
        }
      }
    }
  };
  walk(folder);
  return files;
}

// The files holding `text`, as the engine may keep it: Latin-1 or UTF-16.
export function filesHolding(files, text) {
  const forms = [Buffer.from(text, "latin1"), Buffer.from(text, "utf16le")];
  return [...files].filter(([, bytes]) => forms.some((form) => bytes.includes(form))).map(([path]) => path);
}
