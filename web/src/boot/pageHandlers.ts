// Page-wide behaviour that makes the page feel like an application rather than a document.

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target.closest("input, textarea, select")) return true;
  if (target instanceof HTMLElement && target.isContentEditable) return true;
  return !!target.closest("[contenteditable=''], [contenteditable='true'], [contenteditable='plaintext-only']");
}

// What Ctrl+A selects in place of the whole page: the open dialog, else the timeline.
function selectionScope(doc: Document): Element | null {
  return doc.querySelector("dialog[open], [role='dialog']") ?? doc.querySelector("[data-zorv-timeline]");
}

// The browser's own menu stays where it has something to offer.
export function keepsContextMenu(target: EventTarget | null, doc: Document = document): boolean {
  if (isEditable(target)) return true;
  if (target instanceof Element && target.closest("a[href], img, video")) return true;
  const selection = doc.getSelection();
  return !!selection && !selection.isCollapsed && selection.toString() !== "";
}

export function installPageHandlers(doc: Document = document, mac = /Mac/i.test(navigator.platform)): void {
  doc.addEventListener("keydown", (event) => {
    if (event.key.toLowerCase() !== "a" || event.altKey || event.shiftKey) return;
    if (!(mac ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey)) return;
    if (isEditable(event.target)) return;
    event.preventDefault();
    const scope = selectionScope(doc);
    const selection = doc.getSelection();
    if (!scope || !selection) return;
    const range = doc.createRange();
    range.selectNodeContents(scope);
    selection.removeAllRanges();
    selection.addRange(range);
  });
  doc.addEventListener("contextmenu", (event) => {
    if (!keepsContextMenu(event.target, doc)) event.preventDefault();
  });
}
