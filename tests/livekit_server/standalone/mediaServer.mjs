// The test media server program (ZORV_MEDIA_SERVER names it) for node tests: started on a free
// port with an API key and secret; its address once it listens. It ends when its input closes,
// so it never outlives the test process.
import { spawn } from "node:child_process";

export async function startMediaServer({ key, secret }, limit = 20_000) {
  const program = process.env.ZORV_MEDIA_SERVER;
  if (!program) throw new Error("ZORV_MEDIA_SERVER names the media server program");
  const child = spawn(program, ["--port", "0", "--key", key, "--secret", secret], { stdio: ["pipe", "pipe", "inherit"] });
  // Its output line by line, each to whoever waits for it: the first line says where it
  // listens, each later one answers a request, in order.
  const readers = [];
  let text = "";
  child.stdout.on("data", (chunk) => {
    text += chunk;
    for (let end; (end = text.indexOf("\n")) >= 0; text = text.slice(end + 1)) readers.shift()?.(text.slice(0, end));
  });
  const nextLine = () => new Promise((resolve) => readers.push(resolve));
  // Whoever still waits when it ends hears an empty line.
  child.once("exit", () => readers.splice(0).forEach((read) => read("")));
  let timer;
  const url = await new Promise((resolve, reject) => {
    void nextLine().then((line) => {
      const match = /^listening (\S+)$/.exec(line);
      if (match) resolve(match[1]);
      else reject(new Error(`the media server said: ${line}`));
    });
    child.once("exit", (code) => reject(new Error(`the media server ended with ${code}`)));
    timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("the media server did not say where it listens"));
    }, limit);
  }).finally(() => clearTimeout(timer));
  // One line to the server; its answer.
  const ask = (line) => {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.reject(new Error("the media server has ended"));
    const answer = nextLine();
    child.stdin.write(`${line}\n`);
    return answer;
  };
  return {
    child,
    url,
    ask,
    // How the frames published in `room` reached the server: sealed by the frame cryptor, or in
    // the clear, per kind.
    async frames(room) {
      const answer = await ask(`frames ${room}`);
      const m = /^frames audio (\d+) (\d+) video (\d+) (\d+)$/.exec(answer);
      if (!m) throw new Error(`the media server answered: ${answer}`);
      const [audioSealed, audioClear, videoSealed, videoClear] = m.slice(1).map(Number);
      return { audio: { sealed: audioSealed, clear: audioClear }, video: { sealed: videoSealed, clear: videoClear } };
    },
    // Whether `identity` is in `room` now.
    async present(room, identity) {
      return (await ask(`participant ${room} ${identity}`)) === "present";
    },
    // Closes its input and waits for it (killing it after 5 s); its exit code.
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end();
      const late = setTimeout(() => child.kill("SIGKILL"), 5_000);
      const code = await ended;
      clearTimeout(late);
      return code;
    },
  };
}
