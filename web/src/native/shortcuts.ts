// Global shortcuts and the talk key: key texts, what the native side is told, and key capture.
import type { Voice } from "../call/voice";
import { listenNative } from "./bridge";
import { captureKeys, setShortcuts } from "./commands";

export const SHORTCUTS_KEY = "zorv-global-shortcuts";
export const SHORTCUT_TEXTS: Record<string, string> = {
  mute: "Mute or unmute the microphone",
  deafen: "Deafen or undeafen",
  hangup: "Leave the call",
  show: "Bring Zorv to the front",
};
const MODIFIER_KEYS = /^(Control|Shift|Alt|Meta|OS)(Left|Right)?$|^AltGraph$/;

export function isModifierKey(key: string): boolean {
  return MODIFIER_KEYS.test(key);
}

// "Control+Alt+KeyK": the held modifiers in a fixed order, then the key as the browser names its
// place on the keyboard (KeyboardEvent.code), the name the native side registers keys by; null
// for a modifier alone.
export function keyText(event: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">): string | null {
  if (isModifierKey(event.key) || isModifierKey(event.code)) return null;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Control");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey) parts.push("Super");
  const key = event.key.length === 1 ? event.key.toUpperCase() : event.key;
  parts.push(event.code || (key === " " ? "Space" : key));
  return parts.join("+");
}

// Texts kept by earlier versions named letters and digits by the character ("Control+Alt+M"),
// which the native side cannot register: they are read as the key's code.
function keptKeyText(text: string): string {
  const plus = text.lastIndexOf("+");
  const key = text.slice(plus + 1);
  if (/^[A-Za-z]$/.test(key)) return `${text.slice(0, plus + 1)}Key${key.toUpperCase()}`;
  if (/^[0-9]$/.test(key)) return `${text.slice(0, plus + 1)}Digit${key}`;
  return text;
}

export function keptShortcuts(storage: Pick<Storage, "getItem"> = localStorage): Record<string, string> {
  let value: unknown;
  try {
    value = JSON.parse(storage.getItem(SHORTCUTS_KEY) ?? "{}");
  } catch {
    return {};
  }
  const out: Record<string, string> = {};
  if (!value || typeof value !== "object") return out;
  for (const id of Object.keys(SHORTCUT_TEXTS)) {
    const text = (value as Record<string, unknown>)[id];
    if (typeof text === "string" && text !== "") out[id] = keptKeyText(text);
  }
  return out;
}

// Tells the native side every kept shortcut; answers the ids that are not set.
export function applyShortcuts(storage: Storage = localStorage): Promise<string[]> {
  return setShortcuts(keptShortcuts(storage));
}

// Waits for one key: Escape cancels (null), a key pressed in the page, a function key released in
// the page, or the key the native side captured. For the talk key only the part after the last "+".
export async function captureKey(forTalkKey: boolean): Promise<string | null> {
  void captureKeys(true);
  const text = await new Promise<string | null>((resolve) => {
    const done = (value: string | null) => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      stop();
      resolve(value);
    };
    const down = (event: KeyboardEvent) => {
      event.preventDefault();
      if (event.key === "Escape") return done(null);
      const text = keyText(event);
      if (text) done(text);
    };
    const up = (event: KeyboardEvent) => {
      if (/^F\d{1,2}$/.test(event.key)) done(keyText(event));
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    const stop = listenNative("zorv://captured-key", (key) => done(typeof key === "string" ? key : null));
  });
  void captureKeys(false);
  if (text === null || !forTalkKey) return text;
  return text.slice(text.lastIndexOf("+") + 1);
}

// What the native side's shortcuts and talk key do in the page.
export function listenToShortcuts(voice: Voice, talk: (pressed: boolean) => void): () => void {
  const stops = [
    listenNative("zorv://shortcut", (id) => {
      if (id === "mute") voice.toggleMicrophone();
      else if (id === "deafen") voice.toggleDeafened();
      else if (id === "hangup") voice.leave();
    }),
    listenNative("zorv://talk", (pressed) => talk(pressed === true)),
  ];
  return () => stops.forEach((stop) => stop());
}
