// A picture shown in a native window of its own: the page keeps a note in its place with the
// window's three actions, and takes the picture back when the window closes.
import { button, el } from "../client/dom";
import { callInvoke, callQuietly } from "./native";
import { placeKey, type Place } from "./pictureLoop";

export class PictureWindows {
  private readonly outside = new Map<string, Place>();

  constructor(private readonly changed: () => void) {}

  shownOutside(key: string): boolean {
    return this.outside.has(key);
  }

  // The "Pop out" action of a picture.
  actions(place: Place, title: string): HTMLElement {
    return el("div", { class: "zorv-call-picture-actions" },
      button("Pop out", () => void this.watch(place, title), { class: "zorv-button zorv-small", title: "Show in a window of its own" }));
  }

  async watch(place: Place, title: string, arrangement?: "mini" | "fullscreen"): Promise<void> {
    try {
      await callInvoke("call_watch", { ...place, title });
    } catch (error) {
      console.warn("Could not show the picture", error);
      return;
    }
    this.outside.set(placeKey(place), place);
    this.changed();
    if (arrangement) await this.arrange(place, arrangement);
  }

  arrange(place: Place, arrangement: "mini" | "fullscreen"): Promise<unknown> {
    return callQuietly("call_arrange", { ...place, arrangement }, null, "Could not lay the picture out");
  }

  async bringBack(place: Place): Promise<void> {
    await callQuietly("call_unwatch", { ...place }, null, "Could not close the picture");
    this.closed(placeKey(place));
  }

  // "picture_closed" of the program, or the page took it back.
  closed(key: string): void {
    if (this.outside.delete(key)) this.changed();
  }

  // The notes that stand for the pictures shown outside, one per tile of `tiles` that has one.
  // Looked for among the tiles, wherever they are: the call may be in a window of its own.
  notes(tiles: ParentNode, tileOf: (place: Place) => HTMLElement | undefined): void {
    for (const note of tiles.querySelectorAll(".zorv-call-outside")) note.remove();
    for (const [key, place] of this.outside) {
      const tile = tileOf(place);
      if (!tile) continue;
      tile.querySelector(".zorv-call-pictures")?.append(el("div", { class: "zorv-call-outside", "data-key": key },
        el("p", {}, "Shown in a window of its own."),
        el("div", { class: "zorv-call-outside-actions" },
          button("Bring it back", () => void this.bringBack(place), { class: "zorv-button zorv-small" }),
          button("Mini player", () => void this.arrange(place, "mini"), { class: "zorv-button zorv-small" }),
          button("Full screen", () => void this.arrange(place, "fullscreen"), { class: "zorv-button zorv-small" }))));
    }
  }

  async closeAll(): Promise<void> {
    for (const place of [...this.outside.values()]) await this.bringBack(place);
  }
}
