// One loop per shown picture of a native video track: asks the program for the latest picture at
// the element's size, draws raw pictures with WebGL (JPEG on a 2D canvas when WebGL is off or
// fails), and stops the picture on the program's side when it is no longer shown. While the
// document that holds the picture is hidden (its window in the tray) nothing is asked or drawn.
import { I420Drawer } from "./i420";
import { bytesOf, callInvoke, callQuietly } from "./native";

export interface Place {
  room: string;
  identity: string;
  source: string;
}

export const placeKey = (place: Place) => `${place.room}/${place.identity}/${place.source}`;

export interface LoopTiming {
  sleep(ms: number): Promise<void>;
  now(): number;
}

const realTiming: LoopTiming = { sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)), now: () => performance.now() };
const WAIT_FOR_SIZE_MS = 300;
const FIRST_PICTURE_MS = 2_000;
const AFTER_ERROR_MS = 500;
// How often a hidden loop looks again at where its element is: the call can move into a window of
// its own or back, into a document whose visibility the loop was not listening to.
const HIDDEN_LOOK_MS = 1_000;

const hidden = (host: HTMLElement) => host.ownerDocument.visibilityState === "hidden";

// Resolves when the document holding `host` is shown, or after `ms` at the latest.
function shownOrAfter(host: HTMLElement, ms: number, timing: LoopTiming): Promise<void> {
  const doc = host.ownerDocument;
  let onShown: () => void = () => undefined;
  const shown = new Promise<void>((resolve) => (onShown = resolve));
  doc.addEventListener("visibilitychange", onShown);
  return Promise.race([shown, timing.sleep(ms)]).finally(() => doc.removeEventListener("visibilitychange", onShown));
}

function rawWanted(): boolean {
  try {
    return localStorage.getItem("zorv.rawPictures") !== "off";
  } catch {
    return true;
  }
}

// Shows the pictures of `place` inside `host`; the returned function stops the loop.
export function showPicture(host: HTMLElement, place: Place, { covers = true, timing = realTiming } = {}): () => void {
  let stopped = false;
  let canvas = document.createElement("canvas");
  canvas.className = "zorv-call-picture";
  host.append(canvas);
  let drawer: I420Drawer | null = rawWanted() ? I420Drawer.create(canvas) : null;
  let drawn = false;

  const freshCanvas = () => {
    const next = document.createElement("canvas");
    next.className = canvas.className;
    canvas.replaceWith(next);
    canvas = next;
  };

  const drawJpeg = async (bytes: Uint8Array) => {
    const bitmap = await createImageBitmap(new Blob([bytes as BlobPart], { type: "image/jpeg" }));
    if (stopped) return bitmap.close();
    if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
    }
    canvas.getContext("2d")?.drawImage(bitmap, 0, 0);
    bitmap.close();
  };

  const run = async () => {
    let fresh = true;
    let since = timing.now();
    while (!stopped) {
      if (hidden(host)) {
        await shownOrAfter(host, HIDDEN_LOOK_MS, timing);
        // Shown again: the picture then is the one there now, not the next one.
        fresh = true;
        since = timing.now();
        continue;
      }
      const box = host.getBoundingClientRect();
      if (box.width < 2 || box.height < 2) {
        await timing.sleep(WAIT_FOR_SIZE_MS);
        continue;
      }
      const scale = (window.devicePixelRatio || 1) * (covers ? 2 : 1);
      const size = (n: number) => Math.max(2, Math.round(n * scale));
      let answer: unknown;
      try {
        answer = await callInvoke("call_picture", { ...place, width: size(box.width), height: size(box.height), fresh, raw: drawer !== null });
      } catch {
        if (stopped) break;
        await timing.sleep(AFTER_ERROR_MS);
        fresh = true;
        since = timing.now();
        continue;
      }
      if (stopped) break;
      fresh = false;
      // Hidden meanwhile: not drawn, and the one asked for on showing is drawn instead.
      if (hidden(host)) continue;
      const bytes = bytesOf(answer);
      if (!bytes || bytes.length === 0) {
        if (!drawn && timing.now() - since >= FIRST_PICTURE_MS) {
          await callQuietly("call_picture_stop", { ...place }, null);
          fresh = true;
          since = timing.now();
        }
        // Asked again at once: the program answers when a new picture is there.
        await timing.sleep(0);
        continue;
      }
      if (drawer) {
        if (drawer.draw(bytes)) drawn = true;
        else {
          // Starts anew on a plain canvas.
          drawer = null;
          freshCanvas();
          fresh = true;
          since = timing.now();
        }
        continue;
      }
      try {
        await drawJpeg(bytes);
        drawn = true;
      } catch {
        await timing.sleep(AFTER_ERROR_MS);
        fresh = true;
        since = timing.now();
      }
    }
  };
  void run();
  return () => {
    if (stopped) return;
    stopped = true;
    canvas.remove();
    void callQuietly("call_picture_stop", { ...place }, null);
  };
}
