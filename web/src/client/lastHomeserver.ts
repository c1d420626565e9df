// The homeserver the person last signed in to, for the next sign-in form. localStorage answers at
// once but the webview writes it to disk only now and then, so that a program ended soon after a
// sign-in forgets it; a small IndexedDB store, written when the sign-in succeeds, keeps it for sure.
export const LAST_HOMESERVER_KEY = "zorv-last-homeserver";
const DATABASE = "zorv-sign-in";
const STORE = "kept";

function database(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DATABASE, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(STORE);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function inStore<T>(mode: IDBTransactionMode, use: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await database();
  try {
    return await new Promise<T>((resolve, reject) => {
      const transaction = db.transaction(STORE, mode);
      const request = use(transaction.objectStore(STORE));
      transaction.oncomplete = () => resolve(request.result);
      transaction.onerror = () => reject(transaction.error);
      transaction.onabort = () => reject(transaction.error);
    });
  } finally {
    db.close();
  }
}

// How long a sign-in waits for the store to hold the homeserver before it goes on all the same.
const KEEP_LIMIT_MS = 1000;

// Settles once the store holds the address (or could not, or took longer than KEEP_LIMIT_MS):
// the chat is shown only then, so that a program ended as soon as it shows still has it.
export function keepLastHomeserver(address: string): Promise<void> {
  localStorage.setItem(LAST_HOMESERVER_KEY, address);
  const written = inStore("readwrite", (store) => store.put(address, LAST_HOMESERVER_KEY)).then(
    () => undefined,
    (error: unknown) => console.warn("The homeserver could not be kept for the next sign-in", error),
  );
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>((resolve) => (timer = setTimeout(resolve, KEEP_LIMIT_MS)));
  return Promise.race([written, late]).finally(() => clearTimeout(timer));
}

// What the store holds (localStorage, when it has it, can be read at once instead).
export async function lastHomeserver(): Promise<string | null> {
  try {
    const kept = await inStore("readonly", (store) => store.get(LAST_HOMESERVER_KEY));
    return typeof kept === "string" && kept ? kept : null;
  } catch {
    return null;
  }
}
