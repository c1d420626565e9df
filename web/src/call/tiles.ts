// The tiles of a call: one per participant with its name, a ring while it speaks, a mark while
// its microphone is off and its picture (camera, or the shared screen beside it). Each picture
// runs its own loop; a tile's loops follow its publications.
import { avatar, el, icon } from "../client/dom";
import type { NativeRoom, Participant, TrackSource } from "./nativeRoom";
import { placeKey, showPicture, type Place } from "./pictureLoop";

const PICTURE_SOURCES: readonly TrackSource[] = ["camera", "screen_share"];

export interface TileHooks {
  name(identity: string): string;
  // A picture's own actions (shown in a window of its own).
  pictureActions(place: Place, holder: HTMLElement): HTMLElement | null;
  // Whether the picture of that place is shown elsewhere (then no loop runs here).
  shownOutside(key: string): boolean;
}

interface ShownPicture {
  key: string;
  sid: string | null;
  holder: HTMLElement;
  stop: () => void;
}

export class Tiles {
  readonly element = el("div", { class: "zorv-call-tiles", "data-zorv-call-tiles": true });
  private readonly tiles = new Map<string, HTMLElement>();
  private readonly pictures = new Map<string, ShownPicture>();

  constructor(private readonly room: NativeRoom, private readonly hooks: TileHooks) {}

  // Brings the tiles in line with the room.
  update(): void {
    const present = new Set<string>();
    const participants = [...this.room.participants.values()].sort((a, b) => Number(b.local) - Number(a.local));
    for (const p of participants) {
      present.add(p.identity);
      const tile = this.tiles.get(p.identity) ?? this.makeTile(p);
      this.paint(tile, p);
      this.element.append(tile);
    }
    for (const [identity, tile] of this.tiles)
      if (!present.has(identity)) {
        tile.remove();
        this.tiles.delete(identity);
      }
    this.syncPictures(participants);
  }

  private makeTile(p: Participant): HTMLElement {
    const tile = el("figure", { class: "zorv-call-tile", "data-identity": p.identity },
      avatar(this.hooks.name(p.identity), p.identity, 72),
      el("div", { class: "zorv-call-pictures" }),
      el("figcaption", { class: "zorv-call-name" },
        el("span", { class: "zorv-call-muted-mark", title: "Microphone off", "aria-label": "Microphone off", hidden: true }, icon("micOff", 14)),
        el("span", { class: "zorv-call-name-text" })));
    this.tiles.set(p.identity, tile);
    return tile;
  }

  private paint(tile: HTMLElement, p: Participant): void {
    const microphone = p.publications.get("microphone");
    const muted = !microphone || microphone.muted;
    tile.classList.toggle("zorv-speaking", p.speaking);
    tile.classList.toggle("zorv-local", p.local);
    tile.dataset.speaking = String(p.speaking);
    tile.dataset.muted = String(muted);
    tile.querySelector<HTMLElement>(".zorv-call-muted-mark")!.hidden = !muted;
    tile.querySelector(".zorv-call-name-text")!.textContent = p.local ? `${this.hooks.name(p.identity)} (you)` : this.hooks.name(p.identity);
  }

  private syncPictures(participants: Participant[]): void {
    const wanted = new Map<string, { place: Place; sid: string | null; identity: string }>();
    for (const p of participants)
      for (const source of PICTURE_SOURCES) {
        const publication = p.publications.get(source);
        if (!publication || publication.muted) continue;
        const place = { room: this.room.name, identity: p.identity, source };
        wanted.set(placeKey(place), { place, sid: publication.sid, identity: p.identity });
      }
    for (const [key, shown] of this.pictures) {
      const want = wanted.get(key);
      if (!want || want.sid !== shown.sid || this.hooks.shownOutside(key)) {
        shown.stop();
        shown.holder.remove();
        this.pictures.delete(key);
      }
    }
    for (const [key, want] of wanted) {
      if (this.pictures.has(key) || this.hooks.shownOutside(key)) continue;
      const tile = this.tiles.get(want.identity);
      if (!tile) continue;
      const holder = el("div", { class: "zorv-call-picture-holder", "data-source": want.place.source, "data-key": key });
      tile.querySelector(".zorv-call-pictures")!.append(holder);
      const stop = showPicture(holder, want.place);
      const actions = this.hooks.pictureActions(want.place, holder);
      if (actions) holder.append(actions);
      this.pictures.set(key, { key, sid: want.sid, holder, stop });
    }
    for (const tile of this.tiles.values())
      tile.classList.toggle("zorv-has-picture", tile.querySelector(".zorv-call-picture-holder") !== null);
  }

  dispose(): void {
    for (const shown of this.pictures.values()) shown.stop();
    this.pictures.clear();
    this.tiles.clear();
    this.element.replaceChildren();
  }
}
