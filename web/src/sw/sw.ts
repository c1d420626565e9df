/// <reference lib="webworker" />
// The service worker: keeps the running build's pages and files so that a later start needs no
// network, and adds the account's token to requests for the homeserver's media.
import { ShellWorker } from "./rules";

declare const self: ServiceWorkerGlobalScope;

const pending = new Map<string, (answer: { accessToken?: unknown; homeserver?: unknown }) => void>();

async function askUserinfo(clientId: string, waitMs: number) {
  const client = clientId ? await self.clients.get(clientId) : undefined;
  if (!client) return null;
  const responseKey = Math.random().toString(36).slice(2);
  return new Promise<{ accessToken?: unknown; homeserver?: unknown } | null>((resolve) => {
    const timer = setTimeout(() => {
      pending.delete(responseKey);
      resolve(null);
    }, waitMs);
    pending.set(responseKey, (answer) => {
      clearTimeout(timer);
      pending.delete(responseKey);
      resolve(answer);
    });
    client.postMessage({ responseKey, type: "userinfo" });
  });
}

// Cache writes that outlive an answer; each fetch event waits for them.
const inFlight = new Set<Promise<unknown>>();
async function drain(): Promise<void> {
  while (inFlight.size) await Promise.allSettled([...inFlight]);
}

const worker = new ShellWorker({
  origin: self.location.origin,
  caches: self.caches,
  fetch: (input, init) => self.fetch(input, init),
  askUserinfo,
  now: () => Date.now(),
  random: () => Math.random(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  waitUntil: (work) => {
    const tracked = work.finally(() => inFlight.delete(tracked));
    inFlight.add(tracked);
  },
});

self.addEventListener("install", (event) => {
  event.waitUntil(self.skipWaiting());
});

self.addEventListener("activate", (event) => {
  event.waitUntil(worker.activate().then(() => self.clients.claim()));
});

self.addEventListener("fetch", (event) => {
  const answer = worker.route(event.request, event.clientId);
  if (!answer) return;
  event.respondWith(answer);
  event.waitUntil(answer.then(drain, drain));
});

self.addEventListener("message", (event) => {
  const data = event.data as { type?: unknown; paths?: unknown; responseKey?: unknown } | null;
  if (!data) return;
  if (typeof data.responseKey === "string") {
    pending.get(data.responseKey)?.(data as { accessToken?: unknown; homeserver?: unknown });
    return;
  }
  if (data.type === "assets") event.waitUntil(worker.assets(data.paths));
});
