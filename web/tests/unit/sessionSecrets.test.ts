import { describe, expect, it } from "vitest";
import { SESSIONS_KEY, SessionSecrets, secretText, type Invoke, type KeptEntry } from "../../src/session/sessionSecrets";

class MemoryStorage implements Storage {
  values = new Map<string, string>();
  get length() {
    return this.values.size;
  }
  clear() {
    this.values.clear();
  }
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  key(i: number) {
    return [...this.values.keys()][i] ?? null;
  }
  removeItem(key: string) {
    this.values.delete(key);
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

// The credential store as the native commands serve it, with switches for its failures.
function fakeNative() {
  const store = new Map<string, string>();
  const calls: [string, Record<string, unknown>][] = [];
  const faults = { get: false, set: false, readBackDiffers: false, hold: null as Promise<void> | null };
  const invoke = async (name: string, args: Record<string, unknown>) => {
    calls.push([name, args]);
    if (faults.hold) await faults.hold;
    const userId = args.userId as string;
    switch (name) {
      case "session_secret_get":
        if (faults.get) throw new Error("Platform secure storage failure: Windows error code 5");
        return faults.readBackDiffers ? "{}" : (store.get(userId) ?? null);
      case "session_secret_set":
        if (faults.set) throw new Error("Platform secure storage failure: Windows error code 5");
        store.set(userId, args.secret as string);
        return null;
      case "session_secret_delete":
        store.delete(userId);
        return null;
      case "local_storage_rewrite":
        return null;
    }
    throw new Error(`the command ${name} is not available in this build`);
  };
  return { store, calls, faults, invoke };
}

const quiet = { info() {}, warn() {}, error() {} };
const entry = (user: string, refreshToken?: string): KeptEntry => ({
  session: { userId: user, accessToken: `tok-${user}`, ...(refreshToken ? { refreshToken } : {}), homeserverUrl: "https://hs" },
  passphrase: `pass-${user}`,
  storeId: `store-${user}`,
});
const kept = (storage: Storage) => JSON.parse(storage.getItem(SESSIONS_KEY)!);

describe("SessionSecrets", () => {
  it("moves whole entries on first start, marks them and asks for one rewrite", async () => {
    const storage = new MemoryStorage();
    storage.setItem(SESSIONS_KEY, JSON.stringify({ "@a:x": entry("@a:x", "ref"), "@b:x": entry("@b:x") }));
    storage.setItem("mx_session_v2", "old");
    const native = fakeNative();
    const secrets = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await secrets.ready();
    expect(kept(storage)["@a:x"]).toEqual({
      session: { userId: "@a:x", accessToken: "", homeserverUrl: "https://hs" },
      storeId: "store-@a:x",
      secrets: "keychain",
    });
    expect(native.store.get("@a:x")).toBe('{"accessToken":"tok-@a:x","refreshToken":"ref","passphrase":"pass-@a:x"}');
    expect(native.store.get("@b:x")).toBe('{"accessToken":"tok-@b:x","refreshToken":null,"passphrase":"pass-@b:x"}');
    expect(native.calls.filter(([n]) => n === "local_storage_rewrite")).toHaveLength(1);
    expect(storage.getItem("mx_session_v2")).toBeNull();
    expect(storage.getItem(SESSIONS_KEY)).not.toContain("tok-");

    // The next start reads the secrets back.
    const again = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await again.ready();
    expect(again.entry("@a:x")).toEqual(entry("@a:x", "ref"));
    expect(again.entry("@b:x")).toEqual(entry("@b:x"));
    expect(again.entry("@b:x")!.session).not.toHaveProperty("refreshToken");
  });

  // The store fails on first use in three ways: a read-back that differs, a command this build
  // lacks, a store the system refuses (a cancelled prompt, no keyring service).
  const failures: [string, (native: ReturnType<typeof fakeNative>) => Invoke][] = [
    ["the read-back differs", (native) => ((native.faults.readBackDiffers = true), native.invoke)],
    ["the commands are not in this build", () => async (name) => {
      throw new Error(`the command ${name} is not available in this build`);
    }],
    ["the system refuses", (native) => ((native.faults.set = native.faults.get = true), native.invoke)],
  ];
  const noSecrets = (storage: Storage) => {
    const text = storage.getItem(SESSIONS_KEY) ?? "";
    return !/tok-|pass-|ref/.test(text);
  };

  for (const [name, failing] of failures) {
    it(`keeps secrets in memory only when ${name}, and whole only when chosen`, async () => {
      const storage = new MemoryStorage();
      storage.setItem(SESSIONS_KEY, JSON.stringify({ "@a:x": entry("@a:x", "ref"), "@b:x": entry("@b:x") }));
      const native = fakeNative();
      const invoke = failing(native);
      const secrets = new SessionSecrets({ storage, invoke, log: quiet });
      await secrets.ready();
      // Clear text an older run left goes from the entries and, rewritten, from the files.
      expect(noSecrets(storage)).toBe(true);
      expect(kept(storage)["@a:x"]).toEqual({
        session: { userId: "@a:x", accessToken: "", homeserverUrl: "https://hs" },
        storeId: "store-@a:x",
        secrets: "memory",
      });
      if (invoke === native.invoke) {
        expect(native.calls.filter(([n]) => n === "session_secret_set")).toHaveLength(1);
        expect(native.calls.filter(([n]) => n === "local_storage_rewrite")).toHaveLength(1);
      }
      expect(secrets.entry("@a:x")).toEqual(entry("@a:x", "ref"));
      // A sign-in while the store is unusable: marked at once, the secrets in memory.
      secrets.keep("@c:x", entry("@c:x"));
      expect(kept(storage)["@c:x"].secrets).toBe("memory");
      expect(noSecrets(storage)).toBe(true);
      expect(secrets.inMemory().sort()).toEqual(["@a:x", "@b:x", "@c:x"]);
      expect(secrets.locked("@c:x")).toBeUndefined();

      // The next start without a choice: the accounts sign in again, their entries say why.
      const restarted = new SessionSecrets({ storage, invoke, log: quiet });
      await restarted.ready();
      expect(restarted.entry("@a:x")).toBeUndefined();
      expect(restarted.lapsed("@a:x")).toBe(true);
      expect(restarted.locked("@a:x")).toBeUndefined();
      expect(restarted.inMemory()).toEqual([]);

      // The choice: whole entries, kept so by the next start even while the store still fails.
      secrets.keepUnprotected();
      expect(secrets.inMemory()).toEqual([]);
      expect(kept(storage)["@a:x"]).toEqual({ ...entry("@a:x", "ref"), secrets: "unprotected" });
      const chosen = new SessionSecrets({ storage, invoke, log: quiet });
      await chosen.ready();
      expect(kept(storage)["@c:x"]).toEqual({ ...entry("@c:x"), secrets: "unprotected" });
      expect(chosen.entry("@c:x")?.session.accessToken).toBe("tok-@c:x");
      expect(chosen.lapsed("@c:x")).toBe(false);
    });
  }

  it("holds a sign-in in memory when its store write fails, never writing it whole", async () => {
    const storage = new MemoryStorage();
    const native = fakeNative();
    const secrets = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await secrets.ready();
    native.faults.set = true;
    const written: string[] = [];
    secrets.subscribe(() => written.push(storage.getItem(SESSIONS_KEY) ?? ""));
    secrets.keep("@a:x", entry("@a:x", "ref"));
    expect(kept(storage)["@a:x"].secrets).toBe("memory");
    expect(secrets.inMemory()).toEqual([]);
    await secrets.settled();
    expect(kept(storage)["@a:x"].secrets).toBe("memory");
    expect(written.some((text) => /tok-|pass-|ref/.test(text))).toBe(false);
    expect(secrets.inMemory()).toEqual(["@a:x"]);
    expect(secrets.entry("@a:x")).toEqual(entry("@a:x", "ref"));
    expect(native.calls.some(([n]) => n === "local_storage_rewrite")).toBe(false);
  });

  it("marks a sign-in 'keychain' only once the store holds it: a run ended before the store answered lapses", async () => {
    const storage = new MemoryStorage();
    const native = fakeNative();
    const secrets = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await secrets.ready();
    let answer!: () => void;
    native.faults.hold = new Promise((r) => (answer = r));
    const shown: string[][] = [];
    secrets.subscribe(() => shown.push(secrets.inMemory()));
    secrets.keep("@a:x", entry("@a:x", "ref"));
    // Waiting for the store: usable now, not yet told to be in memory only, not in the store.
    expect(kept(storage)["@a:x"].secrets).toBe("memory");
    expect(noSecrets(storage)).toBe(true);
    expect(secrets.entry("@a:x")).toEqual(entry("@a:x", "ref"));
    expect(secrets.inMemory()).toEqual([]);

    // The run ends here: the next start says the session went with it, not that the keychain lost it.
    const next = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await next.ready();
    expect(next.lapsed("@a:x")).toBe(true);
    expect(next.locked("@a:x")).toBeUndefined();

    // This run's store answers after all: only then the entry says "keychain".
    native.faults.hold = null;
    answer();
    await secrets.settled();
    expect(native.store.has("@a:x")).toBe(true);
    expect(kept(storage)["@a:x"]).toEqual({
      session: { userId: "@a:x", accessToken: "", homeserverUrl: "https://hs" },
      storeId: "store-@a:x",
      secrets: "keychain",
    });
    expect(shown.every((held) => held.length === 0)).toBe(true);
    const restarted = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await restarted.ready();
    expect(restarted.entry("@a:x")).toEqual(entry("@a:x", "ref"));
  });

  it("moves a session kept unprotected into the store once the store works", async () => {
    const storage = new MemoryStorage();
    storage.setItem(SESSIONS_KEY, JSON.stringify({ "@a:x": { ...entry("@a:x"), secrets: "unprotected" } }));
    const native = fakeNative();
    const secrets = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await secrets.ready();
    expect(kept(storage)["@a:x"].secrets).toBe("keychain");
    expect(noSecrets(storage)).toBe(true);
    expect(native.calls.filter(([n]) => n === "local_storage_rewrite")).toHaveLength(1);
    expect(secrets.entry("@a:x")).toEqual(entry("@a:x"));
  });

  it("rewrites the files after signing out a session kept whole, and only then", async () => {
    const storage = new MemoryStorage();
    const native = fakeNative();
    native.faults.get = native.faults.set = true;
    storage.setItem(SESSIONS_KEY, JSON.stringify({ "@a:x": { ...entry("@a:x"), secrets: "unprotected" } }));
    const secrets = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await secrets.ready();
    secrets.keep("@b:x", entry("@b:x"));
    await secrets.settled();
    const rewrites = () => native.calls.filter(([n]) => n === "local_storage_rewrite").length;
    const before = rewrites();
    secrets.forget("@b:x");
    await secrets.settled();
    expect(rewrites()).toBe(before);
    secrets.forget("@a:x");
    await secrets.settled();
    expect(rewrites()).toBe(before + 1);
    expect(storage.getItem(SESSIONS_KEY)).toBeNull();
  });

  it("removes a signed-out entry at once while the delete is still queued", async () => {
    const storage = new MemoryStorage();
    const native = fakeNative();
    const secrets = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await secrets.ready();
    secrets.keep("@a:x", entry("@a:x"));
    await secrets.settled();
    let release!: () => void;
    native.faults.hold = new Promise((r) => (release = r));
    secrets.forget("@a:x");
    expect(storage.getItem(SESSIONS_KEY)).toBeNull();
    expect(native.store.has("@a:x")).toBe(true);
    release();
    await secrets.settled();
    expect(native.store.has("@a:x")).toBe(false);
  });

  it("calls an account whose credential vanished 'missing' and one whose store refuses 'unreadable'", async () => {
    const storage = new MemoryStorage();
    const native = fakeNative();
    const first = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await first.ready();
    first.keep("@a:x", entry("@a:x"));
    first.keep("@b:x", entry("@b:x"));
    await first.settled();
    native.store.delete("@a:x");
    const second = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await second.ready();
    expect(second.locked("@a:x")).toBe("missing");
    expect(second.entry("@a:x")).toBeUndefined();
    expect(second.locked("@b:x")).toBeUndefined();
    native.faults.get = true;
    const third = new SessionSecrets({ storage, invoke: native.invoke, log: quiet });
    await third.ready();
    expect(third.locked("@b:x")).toBe("unreadable");
    native.faults.get = false;
    await third.retry();
    expect(third.locked("@b:x")).toBeUndefined();
    expect(third.entry("@b:x")).toEqual(entry("@b:x"));
    expect(kept(storage)["@a:x"].secrets).toBe("keychain");
  });

  it("outside the desktop application writes entries whole and invokes nothing", async () => {
    const storage = new MemoryStorage();
    const secrets = new SessionSecrets({ storage, invoke: null, log: quiet });
    await secrets.ready();
    secrets.keep("@a:x", entry("@a:x"));
    expect(kept(storage)["@a:x"]).toEqual(entry("@a:x"));
    expect(secretText({ accessToken: "a", refreshToken: null, passphrase: "p" })).toBe('{"accessToken":"a","refreshToken":null,"passphrase":"p"}');
  });

  it("treats an unparsable value as no sessions", async () => {
    const storage = new MemoryStorage();
    storage.setItem(SESSIONS_KEY, "{oops");
    const secrets = new SessionSecrets({ storage, invoke: null, log: quiet });
    expect(secrets.sessions()).toEqual({});
  });
});
