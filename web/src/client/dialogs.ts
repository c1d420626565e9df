// Small modal dialogs: a text question and the new-room form.
import { button, el } from "./dom";

function modal(title: string, body: HTMLElement[], actions: HTMLElement[]): HTMLDialogElement {
  const heading = el("h2", { class: "zorv-dialog-title", id: `zorv-dialog-${Date.now()}` }, title);
  const dialog = el("dialog", { class: "zorv-dialog", "aria-labelledby": heading.id }, heading, ...body, el("div", { class: "zorv-dialog-buttons" }, ...actions));
  document.body.append(dialog);
  dialog.addEventListener("close", () => dialog.remove());
  dialog.showModal();
  return dialog;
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
