import { describe, expect, it, vi } from "vitest";
import {
  CACHES_TO_CLEAR_KEY,
  clearCache,
  deleteMarkedStores,
  markedStores,
  storeDatabases,
} from "../../src/clearCache";
import { downloadUrl, thumbnailUrl } from "../../src/mediaUrl";
import { FakeCacheStorage } from "./fakeCache";

describe("media addresses", () => {
  const proxy = { desktop: true, serviceWorker: false, homeserver: "https://hs.x" };
  const worker = { desktop: true, serviceWorker: true, homeserver: "https://hs.x/" };
  const browser = { desktop: false, serviceWorker: false, homeserver: "https://hs.x" };

  it.each([
    [proxy, "/_zorv/media/thumbnail/srv.x/abc?width=48&height=48&method=crop", "/_zorv/media/download/srv.x/abc"],
    [worker, "https://hs.x/_matrix/media/v3/thumbnail/srv.x/abc?width=48&height=48&method=crop", "https://hs.x/_matrix/media/v3/download/srv.x/abc"],
    [browser, "https://hs.x/_matrix/media/v3/thumbnail/srv.x/abc?width=48&height=48&method=crop", "https://hs.x/_matrix/media/v3/download/srv.x/abc"],
  ])("%j", (context, thumbnail, download) => {
    expect(thumbnailUrl(context, "mxc://srv.x/abc")).toBe(thumbnail);
    expect(downloadUrl(context, "mxc://srv.x/abc")).toBe(download);
  });

  it("sizes and crops as asked", () => {
    expect(thumbnailUrl(proxy, "mxc://srv.x:8448/abc", 96, false)).toBe("/_zorv/media/thumbnail/srv.x:8448/abc?width=96&height=96");
  });

  it.each(["https://srv.x/abc", "mxc://srv.x", "mxc://srv.x/a/b", "mxc:///abc", "mxc://srv.x/..", "mxc://../abc", "mxc://srv.x/abc?x=1"])(
    "%s is not a media address",
    (mxc) => {
      expect(thumbnailUrl(proxy, mxc)).toBeNull();
      expect(downloadUrl(proxy, mxc)).toBeNull();
    },
  );
});

class MemoryStorage implements Storage {
  private map = new Map<string, string>();
  get length() {
    return this.map.size;
  }
  clear() {
    this.map.clear();
  }
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  key(index: number) {
    return [...this.map.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
  setItem(key: string, value: string) {
    this.map.set(key, String(value));
  }
}

describe("clearing the cache", () => {
  it("marks the stores, drops the client's caches, asks the server to clear and reloads everywhere", async () => {
    const storage = new MemoryStorage();
    storage.setItem("mx_session_v3", JSON.stringify({ "@a:x": { storeId: "s1" }, "@b:x": { storeId: "s2" } }));
    storage.setItem(CACHES_TO_CLEAR_KEY, JSON.stringify(["s0"]));
    for (const key of ["zorv-shell", "zorv-profiles:@a:x", "zorv-sfu-tokens", "zorv-language", "zorv-splash"]) storage.setItem(key, "1");
    const caches = new FakeCacheStorage("http://127.0.0.1");
    await caches.open("zorv-shell-v2");
    await caches.open("other");
    const order: string[] = [];
    const fetch = vi.fn(async () => {
      order.push("fetch");
      return new Response("");
    });
    await clearCache({
      storage,
      caches: caches as unknown as CacheStorage,
      fetch: fetch as unknown as typeof globalThis.fetch,
      closeStartCaches: async () => void order.push("close"),
      broadcast: (message) => order.push(`broadcast ${message}`),
      reload: () => order.push("reload"),
    });
    expect(markedStores(storage)).toEqual(["s0", "s1", "s2"]);
    expect(storage.getItem("zorv-shell")).toBeNull();
    expect(storage.getItem("zorv-profiles:@a:x")).toBeNull();
    expect(storage.getItem("zorv-language")).toBe("1");
    expect(storage.getItem("mx_session_v3")).not.toBeNull();
    expect(await caches.keys()).toEqual([]);
    expect(fetch).toHaveBeenCalledWith("/_zorv/clear-cache", { cache: "no-store" });
    expect(order).toEqual(["close", "fetch", "broadcast reload", "reload"]);
  });

  it("lets a store leave the list only once all three of its databases are gone", async () => {
    const storage = new MemoryStorage();
    storage.setItem(CACHES_TO_CLEAR_KEY, JSON.stringify(["s1", "s2"]));
    const stillOpen = storeDatabases("s2")[1];
    const removed: string[] = [];
    await deleteMarkedStores(storage, async (name) => {
      removed.push(name);
      return name !== stillOpen;
    });
    expect(removed).toEqual([...storeDatabases("s1"), ...storeDatabases("s2")]);
    expect(markedStores(storage)).toEqual(["s2"]);
    await deleteMarkedStores(storage, async () => true);
    expect(storage.getItem(CACHES_TO_CLEAR_KEY)).toBeNull();
  });
});
