// Where the call is shown: in its frame, filling the main window (Escape ends it), or in a window
// of its own with "Keep on top" and "Back to the main window".
import { button, el } from "../client/dom";
import type { CallHost } from "./host";
import { callInvoke, callQuietly } from "./native";

async function windowIsFullscreen(): Promise<boolean> {
  try {
    return (await callInvoke("plugin:window|is_fullscreen", {})) === true;
  } catch {
    return false;
  }
}

export class CallPlacement {
  filling = false;
  private filledScreen = false;
  popup: Window | null = null;
  private onTop = true;
  private fullscreen = false;
  readonly bar = el("div", { class: "zorv-call-window-bar", hidden: true });

  constructor(private readonly host: CallHost, private readonly root: HTMLElement, private readonly moved: () => void) {
    document.addEventListener("keydown", this.onKey);
  }

  private readonly onKey = (event: KeyboardEvent) => {
    if (event.key !== "Escape") return;
    if (this.popup && this.fullscreen) void this.layOut({ fullscreen: false });
    else if (this.filling) void this.fill(false);
  };

  async fill(on: boolean): Promise<void> {
    if (on === this.filling) return;
    this.filling = on;
    this.root.toggleAttribute("data-filling", on);
    this.host.fill(on);
    this.moved();
    if (on) {
      this.filledScreen = !(await windowIsFullscreen());
      if (this.filledScreen) await callQuietly("fill_screen", { full: true }, null, "Could not fill the screen");
    } else if (this.filledScreen) {
      this.filledScreen = false;
      await callQuietly("fill_screen", { full: false }, null, "Could not fill the screen");
    }
  }

  // A dialog of the call (the share picker) gets the whole main window while it shows: the frame
  // covers the window meanwhile. In a window of its own, or filling the window, it has it already.
  cover(on: boolean): void {
    if (this.popup || this.filling) return;
    this.host.fill(on);
  }

  // The call's window: [onTop, fullscreen] as the program reports it after the change.
  private async layOut(change: { onTop?: boolean; fullscreen?: boolean }): Promise<void> {
    try {
      const answer: unknown = await callInvoke("call_window", change);
      if (Array.isArray(answer) && answer.length === 2) [this.onTop, this.fullscreen] = [answer[0] === true, answer[1] === true];
    } catch (error) {
      console.warn("Could not lay the call's window out", error);
    }
    this.drawBar();
  }

  private drawBar(): void {
    const keep = button("Keep on top", () => void this.layOut({ onTop: !this.onTop }), { class: "zorv-button zorv-small", "aria-pressed": String(this.onTop) });
    this.bar.replaceChildren(keep, button("Back to the main window", () => void this.back(), { class: "zorv-button zorv-small" }));
  }

  async popOut(): Promise<void> {
    if (this.popup) return;
    if (this.filling) await this.fill(false);
    const popup = await this.host.openWindow();
    if (!popup) return;
    this.popup = popup;
    const doc = popup.document;
    doc.title = document.title;
    for (const style of document.querySelectorAll("style, link[rel=stylesheet]")) doc.head.append(doc.importNode(style, true));
    doc.documentElement.className = document.documentElement.className;
    doc.body.append(doc.adoptNode(this.root));
    doc.addEventListener("keydown", this.onKey);
    popup.addEventListener("pagehide", () => void this.back(false));
    this.bar.hidden = false;
    await this.layOut({});
    this.moved();
  }

  // Moves the call back into its frame and closes its window.
  async back(close = true): Promise<void> {
    const popup = this.popup;
    if (!popup) return;
    this.popup = null;
    this.bar.hidden = true;
    document.body.append(document.adoptNode(this.root));
    if (close) this.host.closeWindow();
    this.moved();
  }

  dispose(): void {
    document.removeEventListener("keydown", this.onKey);
    if (this.filling) void this.fill(false);
    if (this.popup) void this.back();
  }
}
