// Tells the service worker which files make up the running build, so that it keeps them (the SDK
// module among them) and a later start needs no network.

export const ASSETS_MESSAGE_DELAY_MS = 10_000;

// The script and style sheet addresses of the build that the call page names.
export function callPageAssets(html: string): string[] {
  const found = new Set<string>();
  for (const match of html.matchAll(/["'](\/assets\/[^"'?#]+\.(?:js|css))["']/g)) found.add(match[1]);
  return [...found];
}

// The same-origin "/assets/" files the page has loaded so far.
export function loadedAssets(entries: readonly { name: string }[], origin: string): string[] {
  const found = new Set<string>();
  for (const entry of entries) {
    let url: URL;
    try {
      url = new URL(entry.name);
    } catch {
      continue;
    }
    if (url.origin === origin && url.pathname.startsWith("/assets/")) found.add(url.pathname);
  }
  return [...found];
}

export async function sendAssetsMessage(sdkModulePath: string, doc: Document = document): Promise<void> {
  const container = navigator.serviceWorker;
  if (!container) return;
  let callAssets: string[] = [];
  try {
    const response = await fetch("/call.html");
    if (response.ok) callAssets = callPageAssets(await response.text());
  } catch {
    // The call page's files are then kept when it is first opened.
  }
  for (const path of callAssets) {
    const link = doc.createElement("link");
    link.rel = "prefetch";
    link.href = path;
    doc.head.appendChild(link);
  }
  const loaded = loadedAssets(performance.getEntriesByType("resource"), location.origin);
  const paths = [...new Set([...loaded, ...callAssets, new URL(sdkModulePath, location.href).pathname])];
  const worker = container.controller ?? (await container.ready).active;
  worker?.postMessage({ type: "assets", paths });
}

export function scheduleAssetsMessage(sdkModulePath: string): void {
  const connection = (navigator as Navigator & { connection?: { saveData?: boolean } }).connection;
  if (connection?.saveData) return;
  setTimeout(() => void sendAssetsMessage(sdkModulePath), ASSETS_MESSAGE_DELAY_MS);
}
