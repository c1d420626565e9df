// The tiles of a call: one per participant with its name, a ring while it speaks, a mark while
// its microphone is off, its camera's picture and, for others, how loud they play here and
// whether their media cannot be decrypted; and one tile per shared screen, laid out large with
// the others beside it. Each picture runs its own loop; a tile's loops follow its publications.
import { avatar, button, el, icon } from "../client/dom";
import type { NativeRoom, Participant, TrackSource } from "./nativeRoom";
import { placeKey, showPicture, type Place } from "./pictureLoop";
import type { KeptVolume, SoundKind } from "./settings";
import { layOut } from "./tileLayout";
import { UndecryptableMarks } from "./undecryptableMarks";

const PICTURE_SOURCES: readonly TrackSource[] = ["camera", "screen_share"];
const AVATAR_SIZE = 72;
// The tile of a participant's shared screen, beside their own.
const shareTileKey = (identity: string) => `${identity}\u0000screen`;

export interface TileHooks {
  name(identity: string): string;
  // A picture's own actions (shown in a window of its own).
  pictureActions(place: Place, holder: HTMLElement): HTMLElement | null;
  // Whether the picture of that place is shown elsewhere (then no loop runs here).
  shownOutside(key: string): boolean;
  // How loud another participant's voice (muted for this person or not) and shared sound play.
  volume(identity: string, kind: SoundKind): KeptVolume;
  setVolume(identity: string, kind: SoundKind, change: Partial<KeptVolume>): void;
  // Another participant's tile went: they left the call.
  left?(identity: string): void;
}

interface ShownPicture {
  key: string;
  sid: string | null;
  holder: HTMLElement;
  stop: () => void;
}

export class Tiles {
  readonly element = el("div", { class: "zorv-call-tiles", "data-zorv-call-tiles": true });
  // By identity, and by shareTileKey(identity) for shared screens.
  private readonly tiles = new Map<string, HTMLElement>();
  private readonly pictures = new Map<string, ShownPicture>();
  // Where the page has none, the layout follows the updates only.
  private readonly sizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => this.layOut());
  private readonly undecryptable = new UndecryptableMarks(() => this.update());

  constructor(private readonly room: NativeRoom, private readonly hooks: TileHooks) {
    this.sizes?.observe(this.element);
  }

  // Brings the tiles in line with the room.
  update(): void {
    const present = new Set<string>();
    const participants = this.room.shown().sort((a, b) => Number(b.local) - Number(a.local));
    for (const p of participants) {
      present.add(p.identity);
      const tile = this.tiles.get(p.identity) ?? this.makeTile(p);
      this.paint(tile, p);
      this.element.append(tile);
    }
    // Shared screens after the people, so that a person's own tile is the first of theirs.
    for (const p of participants) {
      const share = p.publications.get("screen_share");
      if (!share || share.muted) continue;
      const key = shareTileKey(p.identity);
      present.add(key);
      const tile = this.tiles.get(key) ?? this.makeShareTile(p);
      tile.querySelector(".zorv-call-name-text")!.textContent = p.local ? "Your screen" : `${this.hooks.name(p.identity)}'s screen`;
      this.element.append(tile);
    }
    for (const [key, tile] of this.tiles)
      if (!present.has(key)) {
        tile.remove();
        this.tiles.delete(key);
        if (tile.dataset.share !== undefined) continue;
        this.undecryptable.forget(key);
        if (!tile.classList.contains("zorv-local")) this.hooks.left?.(key);
      }
    this.syncPictures(participants);
    this.layOut();
  }

  // The large tile is a shared screen, someone else's before the own.
  private layOut(): void {
    const shares = [...this.element.querySelectorAll<HTMLElement>(":scope > [data-share]")];
    const stage = shares.find((t) => !t.classList.contains("zorv-local")) ?? shares[0] ?? null;
    const count = this.element.children.length;
    const layout = layOut(this.element.clientWidth, this.element.clientHeight, stage ? count - 1 : count, stage !== null);
    this.element.style.gridTemplateColumns = layout.columns;
    this.element.style.gridTemplateRows = layout.rows;
    this.element.classList.toggle("zorv-with-share", stage !== null);
    for (const tile of this.element.children as HTMLCollectionOf<HTMLElement>) {
      const staged = tile === stage;
      tile.toggleAttribute("data-stage", staged);
      tile.style.gridColumn = staged ? layout.stage!.column : "";
      tile.style.gridRow = staged ? layout.stage!.row : "";
    }
    // A person's disc shrinks with a small tile.
    for (const disc of this.element.querySelectorAll<HTMLElement>(":scope > .zorv-call-tile > .zorv-avatar")) {
      const size = Math.max(16, Math.min(AVATAR_SIZE, Math.round(disc.parentElement!.clientHeight * 0.55)));
      disc.style.width = disc.style.height = `${size}px`;
      disc.style.fontSize = `${Math.round(size * 0.45)}px`;
    }
  }

  private makeShareTile(p: Participant): HTMLElement {
    const tile = el("figure", { class: `zorv-call-tile zorv-call-share-tile${p.local ? " zorv-local" : ""}`, "data-identity": p.identity, "data-share": true },
      el("div", { class: "zorv-call-pictures" }),
      el("figcaption", { class: "zorv-call-name" }, el("span", { class: "zorv-call-name-text" })));
    this.tiles.set(shareTileKey(p.identity), tile);
    return tile;
  }

  // The tile that shows the picture of that place.
  tileOf(place: Place): HTMLElement | undefined {
    return this.tiles.get(place.source === "screen_share" ? shareTileKey(place.identity) : place.identity);
  }

  private makeTile(p: Participant): HTMLElement {
    const tile = el("figure", { class: "zorv-call-tile", "data-identity": p.identity },
      avatar(this.hooks.name(p.identity), p.identity, AVATAR_SIZE),
      el("div", { class: "zorv-call-pictures" }),
      el("figcaption", { class: "zorv-call-name" },
        el("span", { class: "zorv-call-muted-mark", title: "Microphone off", "aria-label": "Microphone off", hidden: true }, icon("micOff", 14)),
        el("span", { class: "zorv-call-name-text" })),
      el("p", { class: "zorv-call-undecryptable", role: "status", hidden: true }));
    if (!p.local) tile.append(this.soundControls(p.identity));
    this.tiles.set(p.identity, tile);
    return tile;
  }

  // Another participant's sound, for this person only: mute, the voice's volume and, while a
  // screen is shared with sound, that sound's volume.
  private soundControls(identity: string): HTMLElement {
    const mute = button("Mute", () => this.hooks.setVolume(identity, "voice", { muted: !this.hooks.volume(identity, "voice").muted }),
      { class: "zorv-button zorv-small", "data-sound": "mute" });
    const range = (kind: SoundKind) => {
      const input = el("input", { type: "range", min: 0, max: 2, step: 0.05, "data-sound": kind });
      input.addEventListener("input", () => this.hooks.setVolume(identity, kind, { volume: Number(input.value) }));
      return input;
    };
    return el("div", { class: "zorv-call-sound" }, mute, range("voice"), range("share"));
  }

  private paintSound(tile: HTMLElement, p: Participant): void {
    const controls = tile.querySelector<HTMLElement>(".zorv-call-sound");
    if (!controls) return;
    const name = this.hooks.name(p.identity);
    const voice = this.hooks.volume(p.identity, "voice");
    const mute = controls.querySelector<HTMLButtonElement>("[data-sound=mute]")!;
    mute.textContent = voice.muted ? "Unmute" : "Mute";
    mute.title = voice.muted ? `Hear ${name} again` : `Mute ${name} for you`;
    mute.setAttribute("aria-pressed", String(voice.muted));
    const labels: Record<SoundKind, string> = { voice: `Volume of ${name}`, share: `Volume of the sound ${name} shares` };
    for (const kind of ["voice", "share"] as const) {
      const input = controls.querySelector<HTMLInputElement>(`[data-sound=${kind}]`)!;
      input.setAttribute("aria-label", labels[kind]);
      input.title = labels[kind];
      if (document.activeElement !== input) input.value = String(this.hooks.volume(p.identity, kind).volume);
    }
    controls.querySelector<HTMLElement>("[data-sound=share]")!.hidden = !p.publications.has("screen_share_audio");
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
    const undecryptable = this.undecryptable.shows(p.identity, p.undecryptable);
    const mark = tile.querySelector<HTMLElement>(".zorv-call-undecryptable")!;
    tile.dataset.undecryptable = String(undecryptable);
    mark.hidden = !undecryptable;
    mark.textContent = undecryptable ? `The media of ${this.hooks.name(p.identity)} cannot be decrypted.` : "";
    this.paintSound(tile, p);
  }

  private syncPictures(participants: Participant[]): void {
    const wanted = new Map<string, { place: Place; sid: string | null }>();
    for (const p of participants)
      for (const source of PICTURE_SOURCES) {
        const publication = p.publications.get(source);
        if (!publication || publication.muted) continue;
        const place = { room: this.room.name, identity: p.identity, source };
        wanted.set(placeKey(place), { place, sid: publication.sid });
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
      const tile = this.tileOf(want.place);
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
    this.sizes?.disconnect();
    this.undecryptable.dispose();
    for (const shown of this.pictures.values()) shown.stop();
    this.pictures.clear();
    this.tiles.clear();
    this.element.replaceChildren();
  }
}
