// The encrypted start cache: the names the placeholder layout shows before the client draws.
// The layout record ("zorv-shell") holds no names, only a key; the names live in the account's own
// IndexedDB database "<store id>::zorv-start-cache", sealed with AES-GCM under a key derived from
// the account's store passphrase.
const SHELL_KEY = "zorv-shell";
const WRITE_AFTER_MS = 1_500;
const COLORS = {
  window: "#121419", pane: "#0b0c0f", selected: "#1d2128", line: "#262a33",
  skeleton: "rgba(238,241,245,.08)", text: "#eef1f5", muted: "#a3abb8", radius: "10px",
};

export const startCacheName = (storeId: string) => `${storeId}::zorv-start-cache`;

export interface ShownLayout {
  room: boolean;
  rows: { name: string; selected: boolean }[];
}

function randomKey(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => (b % 36).toString(36)).join("");
}

async function sealingKey(passphrase: string, storeId: string): Promise<CryptoKey> {
  const base = await crypto.subtle.importKey("raw", new TextEncoder().encode(passphrase), "PBKDF2", false, ["deriveKey"]);
  return crypto.subtle.deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt: new TextEncoder().encode(`zorv-start-cache:${storeId}`), iterations: 50_000 },
    base, { name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"],
  );
}

function openDb(storeId: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(startCacheName(storeId), 1);
    request.onupgradeneeded = () => request.result.createObjectStore("names");
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function run<T>(db: IDBDatabase, mode: IDBTransactionMode, act: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    const request = act(db.transaction("names", mode).objectStore("names"));
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// Resolves once the transaction has committed, not only once its request succeeded: a page that
// goes right after would otherwise take the write with it.
function commit(db: IDBDatabase, act: (store: IDBObjectStore) => void): Promise<void> {
  return new Promise((resolve, reject) => {
    const transaction = db.transaction("names", "readwrite");
    act(transaction.objectStore("names"));
    transaction.oncomplete = () => resolve();
    transaction.onerror = transaction.onabort = () => reject(transaction.error);
  });
}

export class StartCache {
  private db: Promise<IDBDatabase>;
  private key: Promise<CryptoKey>;
  private lastText = "";
  private timer: ReturnType<typeof setTimeout> | undefined;
  private write: (() => void) | undefined;

  constructor(private readonly storeId: string, passphrase: string) {
    this.db = openDb(storeId);
    this.key = sealingKey(passphrase, storeId);
  }

  // Writes the names of the placeholders under the key the layout record matches.
  async save(shown: ShownLayout): Promise<void> {
    const text = JSON.stringify(shown);
    if (text === this.lastText) return;
    this.lastText = text;
    const key = randomKey();
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const names = shown.rows.map((row) => row.name);
    const data = await crypto.subtle.encrypt({ name: "AES-GCM", iv }, await this.key, new TextEncoder().encode(JSON.stringify({ key, names })));
    // The layout record names its key only once the names under that key are kept.
    await commit(await this.db, (store) => store.put({ key, iv, data }, "current"));
    const record = {
      v: 2, key, spaces: 0, selected: -1, home: true, room: shown.room,
      rows: shown.rows.slice(0, 30).map((row) => ({ kind: "room", selected: row.selected })),
      colors: COLORS,
    };
    localStorage.setItem(SHELL_KEY, JSON.stringify(record));
  }

  // The kept names when they belong to the given layout key.
  async names(layoutKey: string): Promise<string[] | null> {
    const kept = (await run(await this.db, "readonly", (store) => store.get("current"))) as
      | { key: string; iv: Uint8Array<ArrayBuffer>; data: ArrayBuffer }
      | undefined;
    if (!kept || kept.key !== layoutKey) return null;
    try {
      const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: kept.iv }, await this.key, kept.data);
      const value = JSON.parse(new TextDecoder().decode(plain)) as { key?: string; names?: unknown };
      return value.key === layoutKey && Array.isArray(value.names) ? value.names.map(String) : null;
    } catch {
      return null;
    }
  }

  // 1.5 s after the start, 1.5 s after the room list is drawn again, and when the page goes, the
  // layout is written if it changed. Nothing looks in between: an idle page sleeps.
  follow(shown: () => ShownLayout): void {
    const write = () => void this.save(shown()).catch(() => undefined);
    this.write = write;
    this.listDrawn();
    window.addEventListener("pagehide", write);
  }

  // The room list was drawn again: its layout is looked at a moment later, once for a burst of draws.
  listDrawn(): void {
    if (!this.write || this.timer !== undefined) return;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.write?.();
    }, WRITE_AFTER_MS);
  }

  async close(remove = false): Promise<void> {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.write = undefined;
    const db = await this.db.catch(() => null);
    db?.close();
    if (remove) await new Promise((resolve) => {
      const request = indexedDB.deleteDatabase(startCacheName(this.storeId));
      request.onsuccess = request.onerror = request.onblocked = () => resolve(undefined);
    });
  }
}

// Fills the placeholder rows with their names while the client starts.
export async function nameThePlaceholders(cache: StartCache): Promise<void> {
  const layout = document.getElementById("zorv-placeholder");
  const key = layout?.getAttribute("data-key");
  if (!layout || !key) return;
  const names = await cache.names(key).catch(() => null);
  if (!names || !layout.isConnected) return;
  for (const bone of layout.querySelectorAll<HTMLElement>("[data-row]")) {
    const name = names[Number(bone.dataset.row)];
    if (!name) continue;
    bone.textContent = name;
    bone.style.cssText += ";background:none;height:auto;width:auto;animation:none;opacity:1;white-space:nowrap;overflow:hidden;text-overflow:ellipsis";
  }
}
