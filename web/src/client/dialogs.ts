// Small dialogs: a text question, a yes-or-no question, the new-room form, and a notice that stays
// above the chat until answered.
import { button, el } from "./dom";

let dialogs = 0;

function titled(title: string): HTMLHeadingElement {
  dialogs += 1;
  return el("h2", { class: "zorv-dialog-title", id: `zorv-dialog-${dialogs}` }, title);
}

function modal(title: string, body: HTMLElement[], actions: HTMLElement[]): HTMLDialogElement {
  const heading = titled(title);
  const dialog = el("dialog", { class: "zorv-dialog", "aria-labelledby": heading.id }, heading, ...body, el("div", { class: "zorv-dialog-buttons" }, ...actions));
  document.body.append(dialog);
  dialog.addEventListener("close", () => dialog.remove());
  dialog.showModal();
  return dialog;
}

// Asks once; true only when the person took the action `yes` names (Escape or Cancel: false).
export function askConfirm(title: string, text: string, yes: string, { danger = false } = {}): Promise<boolean> {
  return new Promise((resolve) => {
    let answer = false;
    const dialog = modal(title, [el("p", { class: "zorv-dialog-text" }, text)], [
      button("Cancel", () => dialog.close(), { class: "zorv-button", "data-zorv-no": true }),
      button(yes, () => {
        answer = true;
        dialog.close();
      }, { class: `zorv-button ${danger ? "zorv-danger" : "zorv-primary"}`, "data-zorv-yes": true }),
    ]);
    dialog.addEventListener("close", () => resolve(answer));
    dialog.querySelector<HTMLButtonElement>("[data-zorv-no]")!.focus();
  });
}

export interface Notice {
  element: HTMLElement;
  // Removes it; its element then gets a "close" event.
  close(): void;
}

// A notice above the chat that does not block the window: it takes its own room at the top of
// the page, so that it covers none of the controls below it, and stays until one of its actions
// (each closing it) is taken.
export function showNotice(title: string, paragraphs: string[], actions: [string, () => void, boolean?][], extraClass = ""): Notice {
  const heading = titled(title);
  const element = el("section", { class: `zorv-notice-bar ${extraClass}`.trim(), role: "alertdialog", "aria-labelledby": heading.id }, heading,
    ...paragraphs.map((text) => el("p", { class: "zorv-dialog-text" }, text)));
  const close = () => {
    if (!element.isConnected) return;
    const area = element.parentElement;
    element.remove();
    if (area && area.childElementCount === 0) area.remove();
    element.dispatchEvent(new Event("close"));
  };
  element.append(el("div", { class: "zorv-dialog-buttons" }, ...actions.map(([label, action, primary]) => button(label, () => {
    close();
    action();
  }, { class: primary ? "zorv-button zorv-primary" : "zorv-button" }))));
  noticeArea().append(element);
  return { element, close };
}

// The notices' place in the page's flow, before the client's root; there only while it holds one.
function noticeArea(): HTMLElement {
  const found = document.querySelector<HTMLElement>("body > .zorv-notices");
  if (found) return found;
  const area = el("div", { class: "zorv-notices" });
  const root = document.getElementById("root");
  if (root?.parentElement === document.body) root.before(area);
  else document.body.prepend(area);
  return area;
}

export function askText(title: string, label: string, placeholder = ""): Promise<string | null> {
  return new Promise((resolve) => {
    const input = el("input", { type: "text", placeholder, "aria-label": label });
    const form = el("form", { method: "dialog", class: "zorv-form" }, el("label", {}, label, input));
    let answer: string | null = null;
    const dialog = modal(title, [form], [
      button("Cancel", () => dialog.close(), { class: "zorv-button" }),
      button("OK", () => form.requestSubmit(), { class: "zorv-button zorv-primary" }),
    ]);
    form.addEventListener("submit", () => (answer = input.value.trim() || null));
    dialog.addEventListener("close", () => resolve(answer));
    input.focus();
  });
}

export interface NewRoom {
  name: string;
  invite: string[];
  encrypted: boolean;
}

export function askNewRoom(): Promise<NewRoom | null> {
  return new Promise((resolve) => {
    const name = el("input", { type: "text", required: true, name: "name" });
    const invite = el("input", { type: "text", name: "invite", placeholder: "@name:server, …" });
    const encrypted = el("input", { type: "checkbox", name: "encrypted", checked: true });
    const form = el("form", { method: "dialog", class: "zorv-form" },
      el("label", {}, "Name", name),
      el("label", {}, "Invite (user IDs, separated by commas)", invite),
      el("label", { class: "zorv-check" }, encrypted, "Encrypt messages end to end"));
    let answer: NewRoom | null = null;
    const dialog = modal("New room", [form], [
      button("Cancel", () => dialog.close(), { class: "zorv-button" }),
      button("Create", () => form.requestSubmit(), { class: "zorv-button zorv-primary" }),
    ]);
    form.addEventListener("submit", () => {
      answer = {
        name: name.value.trim(),
        invite: invite.value.split(/[\s,]+/).filter((id) => /^@[^:]+:.+/.test(id)),
        encrypted: encrypted.checked,
      };
    });
    dialog.addEventListener("close", () => resolve(answer));
    name.focus();
  });
}
