// The crypto module started beside the sync instead of before it. A new session's crypto store is
// made and migrated through every version of its schema, and its account made, which takes most of
// a sign-in and runs on the page's thread; the rooms need none of it to be drawn. So it begins once
// the first sync's answer is drawn and shown, or before when something needs it. Until it is
// ready the sync's answers go to it in their order as soon as it is: an answer with messages to
// this device waits for it, as they may hold the keys of the room messages beside them; one
// without them goes on at once. A message to an encrypted room waits for it too. Room messages
// that arrived meanwhile are decrypted once it is ready.
// Until its keys reach the server the new device is one nobody can encrypt for: a room it joined or
// made in that time would get messages it can never read. So joining and making a room wait for
// the keys to be sent (at most a few seconds: then it goes on as it would have).
import { ClientEvent, type MatrixClient, type MatrixEvent, type Room } from "matrix-js-sdk";
import type { CryptoApi } from "matrix-js-sdk/lib/crypto-api";
import type { SyncCryptoCallbacks } from "matrix-js-sdk/lib/common-crypto/CryptoBackend";
import type { SyncApiOptions } from "matrix-js-sdk/lib/sync";
import { afterNextFrame } from "./frames";

// The client's own parts that are changed here: the options it gives each sync it starts, and the
// step of a send that encrypts.
interface ClientInside {
  buildSyncApiOptions(): SyncApiOptions;
  encryptEventIfNeeded(event: MatrixEvent, room?: Room): Promise<void>;
  joinRoom(...args: unknown[]): Promise<unknown>;
  createRoom(...args: unknown[]): Promise<unknown>;
}

// The crypto's queue of requests to the server (the keys of a new device are the first of them).
interface CryptoInside {
  outgoingRequestsManager?: { doProcessOutgoingRequests(): Promise<void> };
}

// How long a join or a new room waits for the device's keys to reach the server.
export const KEYS_SENT_LIMIT_MS = 8_000;

function within(promise: Promise<unknown>, limitMs: number): Promise<void> {
  return new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    promise.then(done, done);
  });
}

// Every event the client holds of a room: its timelines' and its threads'.
function heldEvents(room: Room): MatrixEvent[] {
  const sets = [...room.getTimelineSets(), ...room.getThreads().map((thread) => thread.timelineSet)];
  return sets.flatMap((set) => set.getTimelines().flatMap((timeline) => timeline.getEvents()));
}

// Asks the crypto to decrypt what the client holds and was not tried yet (one tried already,
// decrypted or not, is left alone).
function decryptHeld(client: Pick<MatrixClient, "getRooms" | "decryptEventIfNeeded">): void {
  for (const room of client.getRooms())
    for (const event of heldEvents(room)) if (event.shouldAttemptDecryption()) void client.decryptEventIfNeeded(event);
}

// How to bring up the crypto of a client whose crypto comes up beside its sync: begins it, and
// settles once it is up or will not come up.
const bringUp = new WeakMap<MatrixClient, () => Promise<void>>();

// The client's crypto, once it is up: a call's media keys must not be skipped because the call
// began in the second before it was. Asking begins a crypto that waits for the first drawing.
// None when the client has no crypto, or it could not come up.
export async function cryptoWhenUp(client: MatrixClient): Promise<CryptoApi | undefined> {
  const crypto = client.getCrypto();
  if (crypto) return crypto;
  const up = bringUp.get(client);
  if (!up) return undefined;
  return up().then(() => client.getCrypto(), () => undefined);
}

export interface CryptoBeside {
  // Settles once the crypto is up, or could not be brought up.
  started: Promise<void>;
  // Lets a start under way finish and keeps one not begun from beginning: before the crypto's store
  // is deleted.
  quiet(): Promise<void>;
}

// Makes `client`'s syncs hand their answers to the crypto that `start` brings up. The client may be
// started (startClient) right after this.
export function startCryptoBesideSync(client: MatrixClient, start: () => Promise<void>): CryptoBeside {
  const inside = client as unknown as ClientInside;
  let open!: () => void;
  let begun = false;
  let quieted = false;
  const started = new Promise<void>((resolve) => (open = resolve)).then(start);
  const begin = () => {
    if (begun || quieted) return;
    begun = true;
    open();
  };
  // Once the sync's first state is drawn and shown: the listeners that draw it run in this turn.
  const firstSync = () => {
    client.off(ClientEvent.Sync, firstSync);
    void afterNextFrame().then(begin);
  };
  client.on(ClientEvent.Sync, firstSync);
  // A crypto kept from beginning (the stores are going) will not come up: nothing waits for it.
  bringUp.set(client, () => {
    begin();
    return begun ? started : Promise.resolve();
  });
  let ready = false;
  let failed = false;
  const buildOptions = inside.buildSyncApiOptions;
  const backend = () => buildOptions.call(client).cryptoCallbacks!;
  // The crypto's calls, one after the other in the order the syncs made them.
  let queue: Promise<unknown> = started.then(() => {
    ready = true;
  });
  const enqueue = <T>(call: (crypto: SyncCryptoCallbacks) => Promise<T> | T, fallback: T): Promise<T> => {
    const run = queue.then(() => call(backend()));
    queue = run.catch((error: unknown) => {
      if (!failed) console.warn("The crypto could not take a sync's answer", error);
    });
    return run.catch(() => fallback);
  };
  started.catch(() => (failed = true));

  inside.buildSyncApiOptions = function (this: MatrixClient) {
    const callbacks: SyncCryptoCallbacks = {
      processSyncChanges: (changes) => {
        const run = enqueue((crypto) => crypto.processSyncChanges(changes), []);
        if (ready) return run;
        if (changes.toDeviceEvents.length === 0) return Promise.resolve([]);
        begin();
        return run;
      },
      onCryptoEvent: (room, event) => {
        const run = enqueue((crypto) => crypto.onCryptoEvent(room, event), undefined);
        return ready ? run : Promise.resolve();
      },
      onSyncCompleted: (data) => void enqueue((crypto) => crypto.onSyncCompleted(data), undefined),
      markAllTrackedUsersAsDirty: () => {
        const run = enqueue((crypto) => crypto.markAllTrackedUsersAsDirty(), undefined);
        return ready ? run : Promise.resolve();
      },
    };
    return { ...buildOptions.call(this), cryptoCallbacks: callbacks };
  };

  // Settles once the requests the crypto had when it came up (its keys among them) were sent.
  const keysSent = started.then(() => (client.getCrypto() as CryptoInside | undefined)?.outgoingRequestsManager?.doProcessOutgoingRequests());
  keysSent.catch(() => undefined);
  for (const name of ["joinRoom", "createRoom"] as const) {
    const original = inside[name];
    inside[name] = async function (this: MatrixClient, ...args: unknown[]) {
      begin();
      if (begun) await within(keysSent, KEYS_SENT_LIMIT_MS);
      return original.apply(this, args);
    };
  }

  const encrypt = inside.encryptEventIfNeeded;
  inside.encryptEventIfNeeded = async function (this: MatrixClient, event, room) {
    begin();
    await started;
    await queue;
    return encrypt.call(this, event, room);
  };

  void started.then(() => {
    decryptHeld(client);
    // A sync answer being taken in while the crypto came up was read without it: its events are
    // tried once it is in.
    client.once(ClientEvent.Sync, () => decryptHeld(client));
  }, () => undefined);
  return {
    started,
    quiet: () => {
      quieted = true;
      return begun ? started.catch(() => undefined) : Promise.resolve();
    },
  };
}
