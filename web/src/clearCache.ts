// Clearing the cache: everything the client keeps about the accounts goes, the sessions stay.
import { readSessions } from "./boot/account";

export const CACHES_TO_CLEAR_KEY = "zorv-caches-to-clear";
export const CLEAR_CACHE_CHANNEL = "zorv-clear-cache";
export const CLEAR_CACHE_LOCK = "zorv-clear-cache";
export const DATABASE_WAIT_MS = 4_000;
// The client's cached localStorage entries: bridges, archived rooms, profiles, server probes,
// media-server tokens; and the placeholder layout.
export const CLIENT_CACHE_PREFIXES = [
  "zorv-bridges",
  "zorv-archived-rooms",
  "zorv-profiles",
  "zorv-server-probe",
  "zorv-sfu-tokens",
  "zorv-shell",
];

// The three databases of an account's local store.
export function storeDatabases(storeId: string): string[] {
  return [`${storeId}::matrix-sdk-crypto`, `${storeId}::matrix-sdk-crypto-meta`, `matrix-js-sdk:${storeId}`];
}

export function markedStores(storage: Pick<Storage, "getItem">): string[] {
  try {
    const list: unknown = JSON.parse(storage.getItem(CACHES_TO_CLEAR_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((id): id is string => typeof id === "string") : [];
  } catch {
    return [];
  }
}

function keptStoreIds(storage: Storage): string[] {
  const ids: string[] = [];
  for (const entry of Object.values(readSessions(storage) ?? {})) {
    const storeId = (entry as { storeId?: unknown } | null)?.storeId;
    if (typeof storeId === "string" && storeId) ids.push(storeId);
  }
  return ids;
}

export interface ClearCacheEnv {
  storage: Storage;
  caches?: CacheStorage;
  fetch: typeof fetch;
  closeStartCaches: () => Promise<void>;
  broadcast: (message: string) => void;
  reload: () => void;
}

export async function clearCache(env: ClearCacheEnv): Promise<void> {
  const { storage } = env;
  storage.setItem(CACHES_TO_CLEAR_KEY, JSON.stringify([...new Set([...markedStores(storage), ...keptStoreIds(storage)])]));
  await env.closeStartCaches();
  for (let i = storage.length - 1; i >= 0; i--) {
    const key = storage.key(i);
    if (key !== null && CLIENT_CACHE_PREFIXES.some((prefix) => key.startsWith(prefix))) storage.removeItem(key);
  }
  if (env.caches) for (const name of await env.caches.keys()) await env.caches.delete(name);
  // Its answer makes the webview drop its HTTP cache.
  await env.fetch("/_zorv/clear-cache", { cache: "no-store" }).catch(() => undefined);
  env.broadcast("reload");
  env.reload();
}

export function clearCacheInPage(closeStartCaches: () => Promise<void> = async () => {}): Promise<void> {
  return clearCache({
    storage: localStorage,
    caches: self.caches,
    fetch: (input, init) => fetch(input, init),
    closeStartCaches,
    broadcast: (message) => {
      const channel = new BroadcastChannel(CLEAR_CACHE_CHANNEL);
      channel.postMessage(message);
      channel.close();
    },
    reload: () => location.reload(),
  });
}

// Every other page of the origin reloads when one clears the cache.
export function reloadOnClearCache(): void {
  if (typeof BroadcastChannel === "undefined") return;
  new BroadcastChannel(CLEAR_CACHE_CHANNEL).addEventListener("message", (event) => {
    if (event.data === "reload") location.reload();
  });
}

export type DeleteDatabase = (name: string) => Promise<boolean>;

function deleteIndexedDb(name: string, waitMs = DATABASE_WAIT_MS): Promise<boolean> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      console.warn(`[clearCache] ${name} is still open somewhere`);
      resolve(false);
    }, waitMs);
    const request = indexedDB.deleteDatabase(name);
    request.onsuccess = () => {
      clearTimeout(timer);
      resolve(true);
    };
    request.onerror = () => {
      clearTimeout(timer);
      resolve(false);
    };
  });
}

// At the next start: the databases of each marked store go; a store leaves the list once all of
// its databases are gone.
export async function deleteMarkedStores(storage: Storage, remove: DeleteDatabase): Promise<void> {
  for (const storeId of markedStores(storage)) {
    const gone = await Promise.all(storeDatabases(storeId).map((name) => remove(name)));
    if (gone.every(Boolean)) {
      storage.setItem(CACHES_TO_CLEAR_KEY, JSON.stringify(markedStores(storage).filter((id) => id !== storeId)));
    }
  }
  if (markedStores(storage).length === 0) storage.removeItem(CACHES_TO_CLEAR_KEY);
}

export async function deleteMarkedStoresInPage(): Promise<void> {
  if (markedStores(localStorage).length === 0) return;
  const run = () => deleteMarkedStores(localStorage, (name) => deleteIndexedDb(name));
  if (navigator.locks) await navigator.locks.request(CLEAR_CACHE_LOCK, run);
  else await run();
}
