// The native commands the main page invokes, each with the fallback the page takes outside the
// desktop application or when the command fails.
import { errorText, invokeNative, isDesktopApp } from "./bridge";
import type { CommandAnswer, CommandArgs, CommandName } from "./contract";

async function quietly<K extends CommandName, F>(name: K, args: CommandArgs<K>, fallback: F, warning?: string): Promise<CommandAnswer<K> | F> {
  if (!isDesktopApp()) return fallback;
  try {
    return await invokeNative(name, args);
  } catch (error) {
    if (warning) console.warn(warning, errorText(error));
    return fallback;
  }
}

export const setBadge = (n: number) => quietly("set_badge", { count: Math.max(0, Math.round(n)) }, null);
export const setInCall = (on: boolean) => quietly("set_in_call", { on }, null, "Failed to keep the screen awake");
export const setCloseToTray = (on: boolean) => quietly("set_close_to_tray", { on }, null, "Failed to change what closing the window does");
export const setTrayTexts = (quit: string) => quietly("set_tray_texts", { quit }, null);
export const setWebviewLanguage = (language: "en" | "de") => quietly("set_webview_language", { language }, null);
export const titleBar = () => quietly("title_bar", {}, null);
export const notify = async (id: string, title: string, body: string) => (await quietly("notify", { id, title, body }, false)) === true;
export const captureKeys = (on: boolean) => quietly("capture_keys", { on }, null, "The app cannot listen for keys");
export const closeCallWindow = () => quietly("close_call_window", {}, null, "Failed to close the window of the call");
export const callForget = (owner: string) => quietly("call_forget", { owner }, null);
export const ipcState = (voice: unknown, notifications: unknown) => quietly("ipc_state", { voice, notifications }, null);

// Start with the system (the framework's autostart plugin): whether it is on, and switching it.
export const startsWithSystem = () => quietly("plugin:autostart|is_enabled", {}, false);
export async function setStartWithSystem(on: boolean): Promise<void> {
  await invokeNative(on ? "plugin:autostart|enable" : "plugin:autostart|disable", {});
}

// The ids that could not be set; on failure every id counts as not set.
export async function setShortcuts(shortcuts: Record<string, string>): Promise<string[]> {
  if (!isDesktopApp()) return Object.keys(shortcuts);
  try {
    const answer: unknown = await invokeNative("set_shortcuts", { shortcuts });
    return Array.isArray(answer) ? answer.map(String) : [];
  } catch (error) {
    console.warn("Could not set the shortcuts", errorText(error));
    return Object.keys(shortcuts);
  }
}

// True when the key works in every window.
export async function setTalkKey(code: string | null): Promise<boolean> {
  if (!isDesktopApp()) return false;
  try {
    await invokeNative("set_talk_key", { code });
    return true;
  } catch {
    console.warn("The key to talk with stays with the window");
    return false;
  }
}

let callAvailable: Promise<boolean> | null = null;
// Asked once per page.
export function isCallAvailable(): Promise<boolean> {
  callAvailable ??= isDesktopApp() ? invokeNative("call_available", {}).then((v) => v === true, () => false) : Promise.resolve(false);
  return callAvailable;
}

// Commands whose failure the caller shows as an error of its own.
export async function setMediaAuth(homeserver: string | null, token: string | null): Promise<void> {
  try {
    await invokeNative("set_media_auth", { homeserver, token });
  } catch {
    throw new Error("Could not tell the app whose media to show");
  }
}

export async function ipcAnswerPairing(id: number, scopes: string[] | null): Promise<void> {
  try {
    await invokeNative("ipc_answer_pairing", { id, scopes });
  } catch {
    throw new Error("Could not answer the program");
  }
}

export async function ipcReply(id: number, result: unknown, error: string | null): Promise<void> {
  try {
    await invokeNative("ipc_reply", { id, result: error === null ? (result ?? null) : null, error });
  } catch {
    throw new Error("Could not answer the program");
  }
}

export interface ConnectedApp {
  id: string;
  name: string;
  icon: string | null;
  program: string | null;
  scopes: string[];
  created: Date;
  lastUsed?: Date;
}

export async function ipcApps(): Promise<ConnectedApp[]> {
  if (!isDesktopApp()) return [];
  const list = await invokeNative("ipc_apps", {});
  return (Array.isArray(list) ? list : []).map((app) => ({
    id: String(app.id),
    name: String(app.name),
    icon: typeof app.icon === "string" ? app.icon : null,
    program: typeof app.program === "string" ? app.program : null,
    scopes: Array.isArray(app.scopes) ? app.scopes.map(String) : [],
    created: new Date(app.created),
    ...(app.lastUsed != null ? { lastUsed: new Date(app.lastUsed) } : {}),
  }));
}

export async function ipcRevoke(id: string): Promise<void> {
  if (!isDesktopApp()) return;
  await invokeNative("ipc_revoke", { id });
}

// The web login window: the parsed JSON answer, or null for no result.
export async function webLogin(login: Record<string, unknown>): Promise<unknown> {
  const text = await invokeNative("web_login", { login });
  return typeof text === "string" ? JSON.parse(text) : null;
}

// Saves bytes through the native save dialog: the saved name, or null when the user cancelled.
export async function saveFile(name: string, bytes: Uint8Array): Promise<string | null> {
  if (!isDesktopApp()) throw new Error("not inside the desktop application");
  try {
    const answer = await invokeNative("save_file", bytes, { headers: { "x-zorv-filename": encodeURIComponent(name) } });
    return typeof answer === "string" ? answer : null;
  } catch {
    throw new Error(`Could not save ${name}`);
  }
}

export async function revealSaved(): Promise<void> {
  try {
    await invokeNative("reveal_saved", {});
  } catch {
    throw new Error("Could not show the file");
  }
}

export async function restartApp(): Promise<void> {
  try {
    await invokeNative("restart_app", {});
  } catch {
    throw new Error("The update could not be installed.");
  }
}
