import { showNotice } from "../ui/notice";

export const LAZY_RETRY_MS = 1_000;
export const LAZY_FAILED_TITLE = "This part of Zorv could not be loaded.";
export const LAZY_FAILED_TEXT = "Reload to get the current version.";

export interface LazyOptions {
  retryMs?: number;
  wait?: (ms: number) => Promise<void>;
  notify?: () => void;
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function showLoadFailure(reload: () => void = () => location.reload()): HTMLElement {
  return showNotice(LAZY_FAILED_TITLE, LAZY_FAILED_TEXT, [
    { label: "Later", action: (close) => close() },
    { label: "Reload", action: () => reload() },
  ]);
}

// Loads a part of the client; a failed import (a dropped line, or a build swapped under the page)
// is tried once more before the notice asks for a reload. Null when the part cannot be had.
export async function loadPart<T>(load: () => Promise<T>, options: LazyOptions = {}): Promise<T | null> {
  const { retryMs = LAZY_RETRY_MS, wait = pause, notify = () => void showLoadFailure() } = options;
  try {
    return await load();
  } catch {
    await wait(retryMs);
  }
  try {
    return await load();
  } catch (error) {
    console.warn("A part of the client could not be loaded", error);
    notify();
    return null;
  }
}
