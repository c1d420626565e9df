// An in-memory CacheStorage with the browser's ordering (insertion order; a put of an existing key
// moves it to the end) and URL keys resolved against an origin.
export class FakeCache {
  entries = new Map<string, Response>();
  constructor(private readonly origin: string) {}
  private key(request: RequestInfo | URL): string {
    const url = typeof request === "string" || request instanceof URL ? String(request) : request.url;
    return new URL(url, this.origin).href;
  }
  async match(request: RequestInfo | URL): Promise<Response | undefined> {
    return this.entries.get(this.key(request))?.clone();
  }
  async put(request: RequestInfo | URL, response: Response): Promise<void> {
    const key = this.key(request);
    this.entries.delete(key);
    this.entries.set(key, response);
  }
  async delete(request: RequestInfo | URL): Promise<boolean> {
    return this.entries.delete(this.key(request));
  }
  async keys(): Promise<Request[]> {
    return [...this.entries.keys()].map((url) => new Request(url));
  }
  paths(): string[] {
    return [...this.entries.keys()].map((url) => new URL(url).pathname);
  }
}

export class FakeCacheStorage {
  caches = new Map<string, FakeCache>();
  constructor(private readonly origin: string) {}
  async open(name: string): Promise<FakeCache> {
    let cache = this.caches.get(name);
    if (!cache) this.caches.set(name, (cache = new FakeCache(this.origin)));
    return cache;
  }
  async keys(): Promise<string[]> {
    return [...this.caches.keys()];
  }
  async delete(name: string): Promise<boolean> {
    return this.caches.delete(name);
  }
  async has(name: string): Promise<boolean> {
    return this.caches.has(name);
  }
  async match(request: RequestInfo | URL): Promise<Response | undefined> {
    for (const cache of this.caches.values()) {
      const found = await cache.match(request);
      if (found) return found;
    }
    return undefined;
  }
}
