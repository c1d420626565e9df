// Timers that keep their time while the window is hidden. The engine holds a hidden page's own
// timers back: to once a second, then for seconds at a time once they have spent their share of
// a processor (a hundredth of one), and chained ones to once a minute after five minutes. A
// dedicated worker's timers are not held back, and their messages reach the page on time; so what
// must happen on time in a hidden window (a call's keep-alive) is timed by a worker of its own,
// which ends with it. Where no worker can run, the page's own timers. Used on the page's thread.

export interface Wakeups {
  // Calls `work` after `ms` milliseconds.
  after(ms: number, work: () => void): void;
  // Drops everything still to come and ends the worker.
  close(): void;
}

export function wakeups(): Wakeups {
  const due = new Map<number, { at: number; work: () => void }>();
  let next = 1;
  const fire = (id: number) => {
    const wanted = due.get(id);
    due.delete(id);
    wanted?.work();
  };
  const onPage = (id: number, at: number) => setTimeout(() => fire(id), Math.max(0, at - Date.now()));
  let worker: Worker | null = null;
  try {
    worker = new Worker(new URL("./wakeupWorker.ts", import.meta.url));
    worker.onmessage = ({ data }: MessageEvent<number>) => fire(data);
    // A worker that cannot run hands what it holds to the page's timers.
    worker.onerror = (event) => {
      event.preventDefault();
      worker?.terminate();
      worker = null;
      for (const [id, { at }] of due) onPage(id, at);
    };
  } catch {
    worker = null;
  }
  return {
    after(ms, work) {
      const id = next++;
      const at = Date.now() + ms;
      due.set(id, { at, work });
      if (worker) worker.postMessage({ id, ms });
      else onPage(id, at);
    },
    close() {
      worker?.terminate();
      worker = null;
      due.clear();
    },
  };
}
