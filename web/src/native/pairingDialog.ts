// The consent dialog shown when a program on this computer asks to steer Zorv.
import type { EventPayload } from "./contract";

export type PairingQuestion = EventPayload<"zorv://ipc-pair">;

export const SCOPE_TEXTS: Record<string, string> = {
  "voice.read": "See whether you are in a call, muted or deafened, and in which channel",
  "voice.mute": "Mute and unmute you, deafen and undeafen you",
  "voice.join": "Join voice channels and leave calls",
  screenshare: "Start and stop sharing your screen",
  "notifications.read": "See how many unread notifications you have",
};

export const scopeText = (scope: string) => SCOPE_TEXTS[scope] ?? scope;

let shown: { id: number; dialog: HTMLDialogElement } | null = null;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function closePairingDialog(id?: number): void {
  if (!shown || (id !== undefined && shown.id !== id)) return;
  const { dialog } = shown;
  shown = null;
  dialog.close();
  dialog.remove();
}

// A newer question replaces the shown one (which is then left unanswered).
export function showPairingDialog(question: PairingQuestion, answer: (scopes: string[] | null) => void): void {
  closePairingDialog();
  const dialog = el("dialog", "zorv-dialog zorv-pairing");
  dialog.setAttribute("aria-labelledby", "zorv-pairing-title");
  const title = el("h2", "zorv-dialog-title", `“${question.name}” wants to access Zorv`);
  title.id = "zorv-pairing-title";
  const icon = el("img", "zorv-pairing-icon");
  icon.alt = "";
  icon.src = typeof question.icon === "string" && question.icon.startsWith("data:image/png") ? question.icon : "/zorv.svg";
  const text = el("p", "", "A program on this computer asks to steer Zorv. Only allow it if you started it yourself.");
  const program = el("p", "zorv-pairing-program", question.program ?? "");
  const heading = el("h3", "", "It may");
  const list = el("div", "zorv-pairing-scopes");
  const boxes = (Array.isArray(question.scopes) ? question.scopes : []).map((scope) => {
    const row = el("label", "zorv-check");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = true;
    box.value = scope;
    row.append(box, scopeText(scope));
    list.appendChild(row);
    return box;
  });
  const hint = el("p", "zorv-muted", "You can take this back any time under Settings, Connected apps.");
  const buttons = el("div", "zorv-dialog-buttons");
  const deny = el("button", "zorv-button", "Deny");
  const allow = el("button", "zorv-button zorv-primary", "Allow");
  deny.type = allow.type = "button";
  const refresh = () => (allow.disabled = !boxes.some((b) => b.checked));
  for (const box of boxes) box.addEventListener("change", refresh);
  refresh();
  let answered = false;
  const finish = (scopes: string[] | null) => {
    if (answered) return;
    answered = true;
    closePairingDialog(question.id);
    answer(scopes);
  };
  allow.addEventListener("click", () => finish(boxes.filter((b) => b.checked).map((b) => b.value)));
  deny.addEventListener("click", () => finish(null));
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    finish(null);
  });
  buttons.append(deny, allow);
  dialog.append(icon, title, text, program, heading, list, hint, buttons);
  document.body.appendChild(dialog);
  shown = { id: question.id, dialog };
  dialog.showModal();
  allow.focus();
}
