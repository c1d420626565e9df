// The page's side of the service worker: registration and the answers to its "userinfo" asks.

// An absolute address: a page at a client route such as /room/x must not register /room/sw.js.
export const SERVICE_WORKER_PATH = "/sw.js";

export async function registerServiceWorker(container: ServiceWorkerContainer | undefined = navigator.serviceWorker): Promise<void> {
  if (!container) return;
  try {
    const registration = await container.register(SERVICE_WORKER_PATH);
    await registration.update();
  } catch (error) {
    console.warn("The service worker could not be registered", error);
  }
}

interface UserinfoAsk {
  type?: unknown;
  responseKey?: unknown;
}

// Answers {responseKey, accessToken, homeserver} to the service worker of this page's own origin,
// while an account is active (auth() gives its token and homeserver, or null).
export function answerUserinfo(
  container: ServiceWorkerContainer | undefined,
  origin: string,
  auth: () => ZorvMediaAuth | null,
): () => void {
  if (!container) return () => {};
  const onMessage = (event: MessageEvent) => {
    const ask = event.data as UserinfoAsk | null;
    if (!ask || ask.type !== "userinfo" || typeof ask.responseKey !== "string") return;
    if (event.origin !== origin) return;
    const current = auth();
    if (!current) return;
    const reply = { responseKey: ask.responseKey, accessToken: current.accessToken, homeserver: current.homeserver };
    const source = event.source as ServiceWorker | MessagePort | null;
    (source ?? container.controller)?.postMessage(reply);
  };
  container.addEventListener("message", onMessage);
  return () => container.removeEventListener("message", onMessage);
}
