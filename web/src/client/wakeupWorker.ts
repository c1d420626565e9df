// The clock of wakeups.ts: told {id, ms}, it answers id after ms milliseconds.
declare const self: DedicatedWorkerGlobalScope;

self.onmessage = ({ data }: MessageEvent<{ id: number; ms: number }>) => {
  setTimeout(() => self.postMessage(data.id), data.ms);
};

export {};
