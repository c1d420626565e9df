// Addresses of the chat server's media. Inside the desktop application without service-worker
// support they go through the program's media proxy, which adds the token itself; otherwise they
// go to the homeserver and the service worker authenticates them.
import { invokeNative, isDesktopApp } from "./native/bridge";

export interface MediaContext {
  desktop: boolean;
  serviceWorker: boolean;
  homeserver: string;
}

interface Mxc {
  server: string;
  id: string;
}

// "mxc://<server>/<id>"; more path, an empty part or a dot segment (which would climb out of the
// media path) is not a media address.
export function parseMxc(mxc: string): Mxc | null {
  const match = /^mxc:\/\/([^/?#\\]+)\/([^/?#\\]+)$/.exec(mxc);
  if (!match || [match[1], match[2]].some((part) => part === "." || part === "..")) return null;
  return { server: match[1], id: match[2] };
}

function base(context: MediaContext, kind: "thumbnail" | "download", { server, id }: Mxc): string {
  const tail = `${kind}/${server}/${encodeURIComponent(id)}`;
  if (context.desktop && !context.serviceWorker) return `/_zorv/media/${tail}`;
  return `${context.homeserver.replace(/\/+$/, "")}/_matrix/media/v3/${tail}`;
}

export function thumbnailUrl(context: MediaContext, mxc: string, size = 48, crop = true): string | null {
  const parsed = parseMxc(mxc);
  if (!parsed) return null;
  const n = Math.round(size);
  return `${base(context, "thumbnail", parsed)}?width=${n}&height=${n}${crop ? "&method=crop" : ""}`;
}

export function downloadUrl(context: MediaContext, mxc: string): string | null {
  const parsed = parseMxc(mxc);
  return parsed ? base(context, "download", parsed) : null;
}

let homeserver = "";
let generation = 0;
const generationListeners = new Set<(generation: number) => void>();

export function mediaContext(): MediaContext {
  return { desktop: isDesktopApp(), serviceWorker: "serviceWorker" in navigator, homeserver };
}

export function thumbnail(mxc: string, size = 48, crop = true): string | null {
  return thumbnailUrl(mediaContext(), mxc, size, crop);
}

export function download(mxc: string): string | null {
  return downloadUrl(mediaContext(), mxc);
}

// Shown media load again when another service worker takes over.
export function mediaGeneration(): number {
  return generation;
}

export function onMediaGeneration(listener: (generation: number) => void): () => void {
  generationListeners.add(listener);
  return () => generationListeners.delete(listener);
}

export function watchServiceWorkerChanges(container: ServiceWorkerContainer | undefined = navigator.serviceWorker): void {
  container?.addEventListener("controllerchange", () => {
    generation += 1;
    for (const listener of generationListeners) listener(generation);
  });
}

// Tells the media proxy whose media to fetch; null and null when no account is active.
export async function setActiveMediaAccount(auth: ZorvMediaAuth | null): Promise<void> {
  homeserver = auth?.homeserver ?? "";
  const context = mediaContext();
  if (!context.desktop || context.serviceWorker) return;
  try {
    await invokeNative("set_media_auth", { homeserver: auth?.homeserver ?? null, token: auth?.accessToken ?? null });
  } catch (error) {
    console.error("Could not tell the app whose media to show", error);
  }
}
