// Updates inside the desktop application: the updater is asked at start and every 60 minutes
// until it finds one; the notice then offers a restart, shows the download's progress while the
// update is installed, restarts the program, and offers to try again when anything fails.
import { errorText, invokeNative, isDesktopApp, listenNative } from "./bridge";
import { showNotice } from "../ui/notice";

export const UPDATE_CHECK_INTERVAL_MS = 60 * 60 * 1000;
export const PROGRESS_EVENT = "updater://progress" as const;

export const updateTexts = {
  ready: (version: string) => `Zorv ${version} is ready`,
  restartHint: "Restart to install it.",
  restart: "Restart",
  installing: (version: string, percent: number) => `Installing Zorv ${version}… ${percent} %`,
  failed: "The update could not be installed.",
  tryAgain: "Try again",
};

// What "plugin:updater|check" answers when it finds an update.
export interface FoundUpdate {
  rid: number;
  version: string;
  currentVersion?: string;
  body?: string | null;
  date?: string | null;
}

function isUpdate(value: unknown): value is FoundUpdate {
  const u = value as FoundUpdate | null;
  return !!u && typeof u === "object" && typeof u.rid === "number" && typeof u.version === "string";
}

// The share of the announced length received so far, in whole percent (0 while no length is known).
export function progressPercent(received: number, announced: number | null): number {
  if (!announced || announced <= 0) return 0;
  return Math.min(100, Math.floor((received * 100) / announced));
}

// One notice whose texts and buttons change as the update goes on.
class UpdateNotice {
  private readonly box: HTMLElement;

  constructor() {
    this.box = showNotice("", "", []);
    this.box.classList.add("zorv-update-notice");
  }

  show(title: string, text: string, button?: { label: string; action: () => void }): void {
    this.box.querySelector("strong")!.textContent = title;
    const body = this.box.querySelector("p")!;
    body.textContent = text;
    body.hidden = text === "";
    const row = this.box.querySelector("div")!;
    row.replaceChildren();
    if (button) {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = button.label;
      b.addEventListener("click", button.action, { once: true });
      row.appendChild(b);
    }
  }
}

// Downloads and installs `update` with its progress on `notice`, then restarts the program.
async function install(update: FoundUpdate, notice: UpdateNotice): Promise<void> {
  let announced: number | null = null;
  let received = 0;
  const showProgress = () => notice.show(updateTexts.installing(update.version, progressPercent(received, announced)), "");
  showProgress();
  const stop = listenNative(PROGRESS_EVENT, (payload) => {
    if (payload?.rid !== update.rid) return;
    if (payload.event === "Started") {
      const length = payload.data?.contentLength;
      announced = typeof length === "number" ? length : null;
      received = 0;
    } else if (payload.event === "Progress") {
      const chunk = payload.data?.chunkLength;
      if (typeof chunk === "number") received += chunk;
    }
    showProgress();
  });
  try {
    await invokeNative("plugin:updater|download_and_install", { rid: update.rid });
    await invokeNative("restart_app", {});
  } catch (error) {
    console.error("[update]", errorText(error));
    notice.show(updateTexts.failed, "", { label: updateTexts.tryAgain, action: () => void install(update, notice) });
  } finally {
    stop();
  }
}

function offer(update: FoundUpdate): void {
  const notice = new UpdateNotice();
  notice.show(updateTexts.ready(update.version), updateTexts.restartHint, {
    label: updateTexts.restart,
    action: () => void install(update, notice),
  });
}

// Starts asking; the returned function stops. Outside the desktop application nothing is asked.
export function startUpdateChecks(intervalMs: number = UPDATE_CHECK_INTERVAL_MS): () => void {
  if (!isDesktopApp()) return () => undefined;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const ask = async () => {
    let found: unknown = null;
    try {
      found = await invokeNative("plugin:updater|check", {});
    } catch (error) {
      console.warn("[update] the updater could not be asked", errorText(error));
    }
    if (stopped) return;
    if (isUpdate(found)) return offer(found);
    timer = setTimeout(() => void ask(), intervalMs);
  };
  void ask();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
