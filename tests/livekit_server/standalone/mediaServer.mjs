// The test media server program (ZORV_MEDIA_SERVER names it) for node tests: started on a free
// port with an API key and secret; its address once it listens. It ends when its input closes,
// so it never outlives the test process.
import { spawn } from "node:child_process";

export async function startMediaServer({ key, secret }, limit = 20_000) {
  const program = process.env.ZORV_MEDIA_SERVER;
  if (!program) throw new Error("ZORV_MEDIA_SERVER names the media server program");
  const child = spawn(program, ["--port", "0", "--key", key, "--secret", secret], { stdio: ["pipe", "pipe", "inherit"] });
  let timer;
  const url = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const match = /listening (\S+)/.exec(text);
      if (match) resolve(match[1]);
    });
    child.on("exit", (code) => reject(new Error(`the media server ended with ${code}`)));
    timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("the media server did not say where it listens"));
    }, limit);
  }).finally(() => clearTimeout(timer));
  return {
    child,
    url,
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
