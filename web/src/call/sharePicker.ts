// Picking what to share: screens and windows with their thumbnails, and whether to send the
// sound along when the program can. Opens on the windows unless there are none. It is shown in
// `doc` (the call's own window, when it has one), over as much of the window as `cover` gives it.
import { button, el } from "../client/dom";
import { bytesOf, callQuietly } from "./native";
import { canShareSound, shareSources, type ShareSource } from "./nativeRoom";

export interface SharePick {
  source: ShareSource;
  audio: boolean;
}

export async function pickShare(withSound: boolean, doc: Document = document, cover: (on: boolean) => void = () => undefined): Promise<SharePick | null> {
  const [sources, soundPossible] = await Promise.all([shareSources(), canShareSound()]);
  const dialog = el("dialog", { class: "zorv-dialog zorv-share-picker", "aria-label": "Share your screen" });
  const urls: string[] = [];
  const tabs = { window: sources.filter((s) => s.kind === "window"), screen: sources.filter((s) => s.kind === "screen") };
  let tab: "window" | "screen" = tabs.window.length > 0 ? "window" : "screen";
  let fill = () => undefined as void;
  const grid = el("div", { class: "zorv-share-grid", role: "listbox" });
  const sound = el("input", { type: "checkbox", checked: withSound && soundPossible, disabled: !soundPossible });
  const tabButtons = (["window", "screen"] as const).map((kind) =>
    button(kind === "window" ? "Windows" : "Screens", () => {
      tab = kind;
      fill();
    }, { class: "zorv-button zorv-small", role: "tab", "data-tab": kind }));

  return new Promise((resolve) => {
    const finish = (pick: SharePick | null) => {
      dialog.close();
      dialog.remove();
      cover(false);
      for (const url of urls) URL.revokeObjectURL(url);
      resolve(pick);
    };
    const card = (source: ShareSource) => {
      const picture = el("div", { class: "zorv-share-thumb" });
      const choose = button("", () => finish({ source, audio: sound.checked }), { class: "zorv-share-card", role: "option", "data-source-id": source.id });
      choose.append(picture, el("span", { class: "zorv-share-title" }, source.title || (source.kind === "screen" ? "Screen" : "Window")));
      void callQuietly("call_share_thumbnail", { kind: source.kind, id: source.id }, null).then((answer) => {
        const bytes = bytesOf(answer);
        if (!bytes || bytes.length === 0 || !dialog.isConnected) return;
        const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
        urls.push(url);
        picture.append(el("img", { src: url, alt: "" }));
      });
      return choose;
    };
    fill = () => {
      for (const b of tabButtons) b.setAttribute("aria-selected", String(b.dataset.tab === tab));
      const list = tabs[tab];
      grid.replaceChildren(...(list.length ? list.map(card) : [el("p", { class: "zorv-muted" }, "Nothing to share here.")]));
    };
    dialog.append(
      el("h2", { class: "zorv-dialog-title" }, "Share your screen"),
      el("div", { class: "zorv-share-tabs", role: "tablist" }, ...tabButtons),
      grid,
      el("label", { class: "zorv-check" }, sound, " Share the sound too"),
      el("div", { class: "zorv-dialog-buttons" }, button("Cancel", () => finish(null), { class: "zorv-button" })));
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      finish(null);
    });
    cover(true);
    doc.body.append(dialog);
    fill();
    dialog.showModal();
  });
}
