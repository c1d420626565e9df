// A small notice at the bottom of the window with a title, a text and buttons.
export interface NoticeButton {
  label: string;
  action: (close: () => void) => void;
}

export function showNotice(title: string, text: string, buttons: NoticeButton[], doc: Document = document): HTMLElement {
  const box = doc.createElement("div");
  box.className = "zorv-notice";
  box.setAttribute("role", "alert");
  box.style.cssText =
    "position:fixed;right:16px;bottom:16px;z-index:10;max-width:360px;padding:12px 16px;border-radius:12px;" +
    "background:#1d2128;color:#eef1f5;font:14px system-ui,sans-serif;box-shadow:0 4px 24px rgba(0,0,0,.4)";
  const heading = doc.createElement("strong");
  heading.textContent = title;
  const body = doc.createElement("p");
  body.textContent = text;
  body.style.margin = "6px 0 10px";
  const row = doc.createElement("div");
  row.style.cssText = "display:flex;gap:8px;justify-content:flex-end";
  const close = () => box.remove();
  for (const { label, action } of buttons) {
    const button = doc.createElement("button");
    button.type = "button";
    button.textContent = label;
    button.addEventListener("click", () => action(close));
    row.appendChild(button);
  }
  box.append(heading, body, row);
  doc.body.appendChild(box);
  return box;
}
