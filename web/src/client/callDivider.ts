// The divider between a room's call and its timeline: dragged (or moved with the arrow keys) it
// gives the call more or less of the room's height, as a share that is kept for the next call
// and the next start.
import { el } from "./dom";

export const CALL_SHARE_KEY = "zorv-call-share";
// Without a kept share the call gets more than half of the room.
export const DEFAULT_CALL_SHARE = 0.6;
const MIN_SHARE = 0.2;
const MAX_SHARE = 0.85;
const KEY_STEP = 0.05;

const clamp = (share: number) => Math.min(MAX_SHARE, Math.max(MIN_SHARE, share));

export function keptCallShare(storage: Storage = localStorage): number {
  const kept = Number(storage.getItem(CALL_SHARE_KEY));
  return Number.isFinite(kept) && kept > 0 ? clamp(kept) : DEFAULT_CALL_SHARE;
}

// Sizes `panel` (a child of the room's column) to the kept share and answers its divider, to be
// put at the panel's lower edge. The room below has the last word (chat.css): a share it has no
// room for shows as much as it leaves, at every window size, and the share the drag leaves is
// the one that showed.
export function callDivider(panel: HTMLElement, storage: Storage = localStorage): HTMLElement {
  const divider = el("div", {
    class: "zorv-call-divider", role: "separator", "aria-orientation": "horizontal", tabindex: 0,
    "aria-label": "Size of the call", title: "Drag to give the call more or less room",
  });
  // The share the call has now, which may be less than the one asked for.
  const shown = () => {
    const column = panel.parentElement?.getBoundingClientRect();
    return column && column.height > 0 ? panel.getBoundingClientRect().height / column.height : null;
  };
  const tell = () => {
    const share = shown();
    if (share !== null) divider.setAttribute("aria-valuenow", String(Math.round(share * 100)));
  };
  const apply = (share: number, keep: boolean) => {
    const value = clamp(share);
    panel.style.height = `${(value * 100).toFixed(2)}%`;
    divider.setAttribute("aria-valuenow", String(Math.round(value * 100)));
    if (keep) storage.setItem(CALL_SHARE_KEY, String(value));
    tell();
  };
  apply(keptCallShare(storage), false);
  if (typeof ResizeObserver !== "undefined") new ResizeObserver(tell).observe(panel);
  const shareAt = (clientY: number) => {
    const column = panel.parentElement?.getBoundingClientRect();
    if (!column || column.height <= 0) return null;
    return (clientY - panel.getBoundingClientRect().top) / column.height;
  };
  divider.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    // Captured, the moves arrive here even over the call's frame.
    divider.setPointerCapture(event.pointerId);
    divider.classList.add("zorv-dragging");
  });
  divider.addEventListener("pointermove", (event) => {
    if (!divider.hasPointerCapture(event.pointerId)) return;
    const share = shareAt(event.clientY);
    if (share !== null) apply(share, false);
  });
  // The share the drag left is kept.
  const drop = (event: PointerEvent) => {
    if (!divider.hasPointerCapture(event.pointerId)) return;
    divider.releasePointerCapture(event.pointerId);
    divider.classList.remove("zorv-dragging");
    const share = shown();
    if (share !== null) apply(share, true);
  };
  divider.addEventListener("pointerup", drop);
  divider.addEventListener("pointercancel", drop);
  divider.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
    event.preventDefault();
    // A step from what shows: past where the room stops the call, a step up must show at once.
    apply((shown() ?? keptCallShare(storage)) + (event.key === "ArrowDown" ? KEY_STEP : -KEY_STEP), true);
  });
  return divider;
}
