// One signed-in account's chat client: the SDK's client with its stores, the crypto module and
// the sync, plus signing in and out.
import { IndexedDBStore, PendingEventOrdering, createClient, type MatrixClient } from "matrix-js-sdk";
import type { KeptEntry } from "../session/sessionSecrets";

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

async function signInWith(homeserverUrl: string, login: Record<string, unknown>): Promise<KeptEntry> {
  const client = createClient({ baseUrl: homeserverUrl });
  await client.getVersions();
  const answer = await client.loginRequest({ ...login, initial_device_display_name: "Zorv" } as never);
  return {
    session: {
      userId: answer.user_id,
      deviceId: answer.device_id,
      accessToken: answer.access_token,
      ...(answer.refresh_token ? { refreshToken: answer.refresh_token } : {}),
      homeserverUrl,
    },
    passphrase: randomText(32),
    storeId: randomText(8),
  };
}

// Builds and starts the client; the encrypted rooms' keys live in the account's own encrypted store,
// so they are readable again after a restart.
export async function startClient(info: SessionInfo): Promise<MatrixClient> {
  const store = new IndexedDBStore({ indexedDB: window.indexedDB, dbName: info.storeId, localStorage });
  try {
    await store.startup();
  } catch (error) {
    console.warn("The kept chat state could not be opened, starting afresh", error);
  }
  const client = createClient({
    baseUrl: info.homeserverUrl,
    accessToken: info.accessToken,
    userId: info.userId,
    deviceId: info.deviceId,
    store,
    timelineSupport: true,
  });
  // Our calls keep a room's memberships themselves (matrixCall.ts). The library's own call session
  // manager, which the client starts with its first sync, reads every membership of a room again at
  // each membership event: a flood of them would freeze the page.
  client.matrixRTC.start = () => undefined;
  await client.initRustCrypto({ cryptoDatabasePrefix: info.storeId, storagePassword: info.passphrase });
  await client.startClient({ initialSyncLimit: 30, lazyLoadMembers: false, pendingEventOrdering: PendingEventOrdering.Chronological });
  return client;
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
    await Promise.race([client.clearStores({ cryptoDatabasePrefix: storeId }), limit]);
  } catch (error) {
    console.warn("The local chat state could not be deleted", error);
  }
}
