// One signed-in account's chat client: the SDK's client with its stores, the crypto module and
// the sync, plus signing in and out.
import { IndexedDBStore, PendingEventOrdering, User, createClient, type MatrixClient } from "matrix-js-sdk";
import type { KeptEntry } from "../session/sessionSecrets";
import { startCryptoBesideSync } from "./cryptoBeside";
import { askFirstSyncAhead } from "./firstSyncAhead";
import { afterNextFrame } from "./frames";
import { homeserverFetch } from "./homeserverFetch";

export interface SessionInfo {
  userId: string;
  deviceId: string;
  accessToken: string;
  homeserverUrl: string;
  passphrase: string;
  storeId: string;
}

function randomText(bytes: number): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (b) => b.toString(16).padStart(2, "0")).join("");
}

export function sessionInfo(entry: KeptEntry): SessionInfo | null {
  const s = entry.session as Record<string, unknown>;
  const fields = [s.userId, s.deviceId, s.accessToken, s.homeserverUrl, entry.passphrase, entry.storeId];
  if (!fields.every((f) => typeof f === "string" && f !== "")) return null;
  return {
    userId: s.userId as string,
    deviceId: s.deviceId as string,
    accessToken: s.accessToken as string,
    homeserverUrl: s.homeserverUrl as string,
    passphrase: entry.passphrase as string,
    storeId: entry.storeId as string,
  };
}

export function passwordSignIn(homeserverUrl: string, user: string, password: string): Promise<KeptEntry> {
  return signInWith(homeserverUrl, { type: "m.login.password", identifier: { type: "m.id.user", user }, password });
}

export function tokenSignIn(homeserverUrl: string, token: string): Promise<KeptEntry> {
  return signInWith(homeserverUrl, { type: "m.login.token", token });
}

// Whether the server offers single sign-on.
export async function offersSso(homeserverUrl: string): Promise<boolean> {
  const flows = await createClient({ baseUrl: homeserverUrl }).loginFlows();
  return flows.flows.some((flow) => flow.type === "m.login.sso" || flow.type === "m.login.cas");
}

// The chat state of a session being signed in, made while the server answers the sign-in: by
// store id, until its client takes it.
const chatStatesAhead = new Map<string, { store: IndexedDBStore; opened: Promise<void> }>();

const chatStore = (storeId: string) => new IndexedDBStore({ indexedDB: window.indexedDB, dbName: storeId, localStorage });

const openChatState = (store: IndexedDBStore) =>
  store.startup().catch((error: unknown) => console.warn("The kept chat state could not be opened, starting afresh", error));

// A new session's chat state, opened before its client is made. The client gives the store its own
// maker of users, which a kept store's users are made with; a new one holds none, and is given a
// plain one until then.
function newChatState(storeId: string): { store: IndexedDBStore; opened: Promise<void> } {
  const store = chatStore(storeId);
  store.setUserCreator((userId) => new User(userId));
  return { store, opened: openChatState(store) };
}

async function signInWith(homeserverUrl: string, login: Record<string, unknown>): Promise<KeptEntry> {
  // The SDK's crypto part loads while the server answers, and the session's chat state is made.
  import("matrix-js-sdk/lib/rust-crypto/index.js").catch((error: unknown) => console.warn("The SDK's crypto part could not be loaded ahead", error));
  const storeId = randomText(8);
  const ahead = newChatState(storeId);
  chatStatesAhead.set(storeId, ahead);
  let answer: Awaited<ReturnType<MatrixClient["loginRequest"]>>;
  try {
    const client = createClient({ baseUrl: homeserverUrl });
    await client.getVersions();
    answer = await client.loginRequest({ ...login, initial_device_display_name: "Zorv" } as never);
  } catch (error) {
    chatStatesAhead.delete(storeId);
    void ahead.opened.then(() => ahead.store.deleteAllData()).catch(() => undefined);
    throw error;
  }
  return {
    session: {
      userId: answer.user_id,
      deviceId: answer.device_id,
      accessToken: answer.access_token,
      ...(answer.refresh_token ? { refreshToken: answer.refresh_token } : {}),
      homeserverUrl,
    },
    passphrase: randomText(32),
    storeId,
  };
}

// The key of the account's crypto store, derived from its store passphrase. The passphrase is 32
// random bytes already: the crypto library's own derivation from a passphrase (a deliberately
// slow password hash) added nothing to it but a third of a second to every start.
export async function cryptoStoreKey(info: Pick<SessionInfo, "passphrase" | "storeId">): Promise<Uint8Array> {
  const text = new TextEncoder();
  const secret = await crypto.subtle.importKey("raw", text.encode(info.passphrase), "HKDF", false, ["deriveBits"]);
  const params = { name: "HKDF", hash: "SHA-256", salt: text.encode(info.storeId), info: text.encode("zorv crypto store") };
  return new Uint8Array(await crypto.subtle.deriveBits(params, secret, 256));
}

type CryptoStarter = Pick<MatrixClient, "initRustCrypto">;

// Opens the account's crypto store with its key; a store an earlier version made is sealed with
// the passphrase itself, and is opened so (the library refuses the wrong one without harm).
export async function startCrypto(client: CryptoStarter, info: Pick<SessionInfo, "passphrase" | "storeId">): Promise<void> {
  try {
    await client.initRustCrypto({ cryptoDatabasePrefix: info.storeId, storageKey: await cryptoStoreKey(info) });
  } catch (error) {
    console.info("The crypto store is opened with its passphrase", error);
    await client.initRustCrypto({ cryptoDatabasePrefix: info.storeId, storagePassword: info.passphrase });
  }
}

// How the client syncs, at its start and when the sync is started again.
export const SYNC_OPTIONS = { initialSyncLimit: 30, lazyLoadMembers: false, pendingEventOrdering: PendingEventOrdering.Chronological };

// The sync waits for the account's push rules before its first request; they need neither store,
// so they are asked for while the stores open and the sync's own ask takes that answer. A failed
// answer is not kept: the sync's retry asks again.
function askPushRulesAhead(client: MatrixClient): void {
  const ask = client.getPushRules.bind(client);
  const early = ask();
  early.catch(() => undefined);
  client.getPushRules = () => {
    client.getPushRules = ask;
    return early;
  };
}

// The sync keeps the client's options in the chat state before its first request and waits for
// the write; nothing reads them back. The write is let run beside the sync.
function keepOptionsBeside(client: MatrixClient): void {
  const keep = client.storeClientOptions.bind(client);
  client.storeClientOptions = () => {
    keep().catch((error: unknown) => console.warn("The client's options could not be kept", error));
    return Promise.resolve();
  };
}

// The first write of a new session's chat state turns the whole first sync into one record, tens
// of milliseconds on the page's thread that the sync spends right after the room list is drawn: it
// waits until the list is shown.
function writeOnceShown(store: IndexedDBStore): void {
  const save = store.save.bind(store);
  store.save = (force?: boolean) => {
    store.save = save;
    return afterNextFrame().then(() => save(force));
  };
}

export interface StartedClient {
  client: MatrixClient;
  // Settles once the crypto is up, or could not be brought up.
  crypto: Promise<void>;
}

// Builds and starts the client; the encrypted rooms' keys live in the account's own encrypted store,
// so they are readable again after a restart. The kept chat state and the crypto store open side by
// side, and the server's versions, which the sync asks for first, are fetched meanwhile.
// A session signed in just now (`newSession`) has nothing kept: its first sync is asked ahead, and
// it syncs while its crypto comes up, as the new device has no keys of the rooms' history to read
// their messages with anyway. At a start with a kept account the crypto comes first, so that the
// kept rooms are drawn with their messages decrypted by the keys its store holds.
export async function startClient(info: SessionInfo, { newSession = false } = {}): Promise<StartedClient> {
  const ahead = chatStatesAhead.get(info.storeId);
  chatStatesAhead.delete(info.storeId);
  const store = ahead?.store ?? chatStore(info.storeId);
  const client = createClient({
    baseUrl: info.homeserverUrl,
    accessToken: info.accessToken,
    userId: info.userId,
    deviceId: info.deviceId,
    store,
    timelineSupport: true,
    // Oversized events are out of the server's answers before the SDK parses or stores them.
    fetchFn: homeserverFetch,
  });
  // Our calls keep a room's memberships themselves (matrixCall.ts). The library's own call session
  // manager, which the client starts with its first sync, reads every membership of a room again at
  // each membership event: a flood of them would freeze the page.
  client.matrixRTC.start = () => undefined;
  const opened = ahead?.opened ?? openChatState(store);
  const versions = client.getVersions();
  versions.catch(() => undefined);
  askPushRulesAhead(client);
  keepOptionsBeside(client);
  if (newSession) {
    askFirstSyncAhead(client, SYNC_OPTIONS.initialSyncLimit, versions);
    writeOnceShown(store);
    const crypto = startCryptoBesideSync(client, () => startCrypto(client, info));
    crypto.started.catch(() => undefined);
    cryptoQuiet.set(client, crypto.quiet);
    await opened;
    await client.startClient(SYNC_OPTIONS);
    return { client, crypto: crypto.started };
  }
  await Promise.all([opened, startCrypto(client, info)]);
  await client.startClient(SYNC_OPTIONS);
  return { client, crypto: Promise.resolve() };
}

// A crypto still coming up beside the sync, by its client: it is let finish, or kept from
// beginning, before its store is deleted.
const cryptoQuiet = new WeakMap<MatrixClient, () => Promise<void>>();

// Deletes the session's stores; its client is stopped.
export async function clearSessionStores(client: MatrixClient, storeId: string): Promise<void> {
  await cryptoQuiet.get(client)?.();
  await client.clearStores({ cryptoDatabasePrefix: storeId });
}

// Ends the session on the server, then drops what the page kept of it.
export async function signOut(client: MatrixClient, storeId: string): Promise<void> {
  try {
    await client.logout(true);
  } catch (error) {
    console.warn("The server could not be told of the sign-out", error);
    client.stopClient();
  }
  try {
    const limit = new Promise<void>((resolve) => setTimeout(resolve, 4_000));
    await Promise.race([clearSessionStores(client, storeId), limit]);
  } catch (error) {
    console.warn("The local chat state could not be deleted", error);
  }
}
