// The timeline of a room: messages with their replies, edits, reactions and receipts, and a line
// for membership and room changes.
import { EventStatus, type MatrixClient, type MatrixEvent, type Room } from "matrix-js-sdk";
import { DecryptionFailureCode } from "matrix-js-sdk/lib/crypto-api";
import { avatar, button, el, icon } from "./dom";
import { fileElement, imageElement } from "./media";
import { TOO_LARGE_TYPE } from "./oversizedEvents";
import { shownName, shownTopic } from "./shownText";

// Why a message cannot be read, as the timeline and the room list say it. Most failures are keys
// still on their way from the sender's device; a message from before this device signed in,
// with no key backup this device can use, never will be readable here, and says so.
const KEYS_NOT_HERE = "The keys of this message are not on this device: it was sent before you signed in here";
const UNREADABLE: Partial<Record<DecryptionFailureCode, { text: string; preview: string }>> = {
  [DecryptionFailureCode.HISTORICAL_MESSAGE_NO_KEY_BACKUP]: {
    text: `${KEYS_NOT_HERE}, and there is no key backup to bring them.`,
    preview: "Encrypted message, its keys are not on this device",
  },
  [DecryptionFailureCode.HISTORICAL_MESSAGE_BACKUP_UNCONFIGURED]: {
    text: `${KEYS_NOT_HERE}, and this device cannot use the key backup.`,
    preview: "Encrypted message, its keys are not on this device",
  },
  [DecryptionFailureCode.HISTORICAL_MESSAGE_USER_NOT_JOINED]: {
    text: "The keys of this message are not on this device: it was sent while you were not in the room.",
    preview: "Encrypted message, its keys are not on this device",
  },
  [DecryptionFailureCode.MEGOLM_KEY_WITHHELD]: {
    text: "The sender's device did not share the keys of this message with this device.",
    preview: "Encrypted message, its keys were not shared with this device",
  },
  [DecryptionFailureCode.MEGOLM_KEY_WITHHELD_FOR_UNVERIFIED_DEVICE]: {
    text: "The sender shares keys only with verified devices, and this device is not verified.",
    preview: "Encrypted message, its keys were not shared with this device",
  },
};
const NOT_YET = { text: "This message could not be decrypted yet.", preview: "Encrypted message, not decrypted yet" };

export function undecryptable(reason: DecryptionFailureCode | null): { text: string; preview: string } {
  return (reason && UNREADABLE[reason]) || NOT_YET;
}

export interface TimelineActions {
  reply(event: MatrixEvent): void;
  edit(event: MatrixEvent): void;
  react(event: MatrixEvent, key: string): void;
}

const QUICK_REACTIONS = ["👍", "❤️", "😄"];

function relation(event: MatrixEvent): { rel_type?: string; event_id?: string; key?: string } | undefined {
  return event.getWireContent()["m.relates_to"] ?? event.getContent()["m.relates_to"];
}

// Plain text with web addresses made into links.
function richText(text: string): DocumentFragment {
  const out = document.createDocumentFragment();
  let last = 0;
  for (const match of text.matchAll(/\bhttps?:\/\/[^\s<>"]+/g)) {
    out.append(text.slice(last, match.index));
    out.append(el("a", { href: match[0], rel: "noopener noreferrer", target: "_blank" }, match[0]));
    last = match.index! + match[0].length;
  }
  out.append(text.slice(last));
  return out;
}

// The reply fallback ("> <@user> …" lines and a blank line) is not shown.
export function stripReplyFallback(body: string): string {
  const lines = body.split("\n");
  let i = 0;
  while (i < lines.length && lines[i].startsWith("> ")) i += 1;
  if (i > 0 && lines[i] === "") i += 1;
  return i > 0 ? lines.slice(i).join("\n") : body;
}

function name(room: Room, userId: string | undefined): string {
  if (!userId) return "Someone";
  return shownName(room.getMember(userId)?.name ?? userId);
}

// What stands in the timeline for an event too large to be kept.
export const TOO_LARGE_TEXT = "Message too large to show";
// The kinds of events drawn as messages.
const MESSAGE_TYPES = ["m.room.message", "m.room.encrypted", "m.sticker", TOO_LARGE_TYPE];

function stateLine(room: Room, event: MatrixEvent): string | null {
  const who = name(room, event.getSender());
  const c = event.getContent();
  switch (event.getType()) {
    case "m.room.create":
      return `${who} created the room`;
    case "m.room.member": {
      const target = shownName(String(c.displayname ?? event.getStateKey()));
      const before = event.getPrevContent().membership;
      if (c.membership === "invite") return `${who} invited ${target}`;
      if (c.membership === "join") return before === "join" ? null : `${target} joined`;
      if (c.membership === "leave") return event.getStateKey() === event.getSender() ? `${target} left` : `${who} removed ${target}`;
      return null;
    }
    case "m.room.name":
      return `${who} named the room “${shownName(String(c.name ?? ""))}”`;
    case "m.room.topic":
      return `${who} set the topic: ${shownTopic(String(c.topic ?? ""))}`;
    case "m.room.encryption":
      return "Messages in this room are end-to-end encrypted";
    default:
      return null;
  }
}

export interface TimelineModel {
  shown: MatrixEvent[];
  edits: Map<string, MatrixEvent>;
  reactions: Map<string, Map<string, MatrixEvent[]>>;
}

// Splits the timeline into what is shown, the latest edit of each message and the reactions.
export function timelineModel(events: MatrixEvent[]): TimelineModel {
  const shown: MatrixEvent[] = [];
  const edits = new Map<string, MatrixEvent>();
  const reactions = new Map<string, Map<string, MatrixEvent[]>>();
  const senders = new Map(events.map((e) => [e.getId(), e.getSender()]));
  for (const event of events) {
    const rel = relation(event);
    if (event.getType() === "m.reaction" && rel?.rel_type === "m.annotation" && rel.event_id && rel.key) {
      if (event.isRedacted()) continue;
      const byKey = reactions.get(rel.event_id) ?? new Map<string, MatrixEvent[]>();
      byKey.set(rel.key, [...(byKey.get(rel.key) ?? []), event]);
      reactions.set(rel.event_id, byKey);
      continue;
    }
    if (rel?.rel_type === "m.replace" && rel.event_id) {
      if (senders.get(rel.event_id) === event.getSender()) edits.set(rel.event_id, event);
      continue;
    }
    shown.push(event);
  }
  return { shown, edits, reactions };
}

function messageBody(room: Room, event: MatrixEvent, edit: MatrixEvent | undefined): HTMLElement {
  if (event.getType() === TOO_LARGE_TYPE) return el("div", { class: "zorv-body zorv-muted", "data-zorv-too-large": true }, TOO_LARGE_TEXT);
  if (event.isDecryptionFailure()) return el("div", { class: "zorv-body zorv-undecryptable" }, undecryptable(event.decryptionFailureReason).text);
  if (event.getType() === "m.room.encrypted") return el("div", { class: "zorv-body zorv-muted" }, "Decrypting…");
  if (event.isRedacted()) return el("div", { class: "zorv-body zorv-muted" }, "Message deleted");
  const original = event.getContent();
  const content = edit ? (edit.getContent()["m.new_content"] ?? original) : original;
  const body = el("div", { class: "zorv-body" });
  switch (content.msgtype) {
    case "m.image":
      body.append(imageElement(content));
      break;
    case "m.file":
    case "m.video":
    case "m.audio":
      body.append(fileElement(content));
      break;
    case "m.emote":
      body.append(`* ${name(room, event.getSender())} `, richText(String(content.body ?? "")));
      break;
    default:
      body.append(richText(stripReplyFallback(String(content.body ?? ""))));
  }
  if (edit) body.append(el("span", { class: "zorv-edited" }, " (edited)"));
  return body;
}

function replyQuote(room: Room, event: MatrixEvent, onOpen: (id: string) => void): HTMLElement | null {
  const target = event.getContent()["m.relates_to"]?.["m.in_reply_to"]?.event_id ?? event.getWireContent()["m.relates_to"]?.["m.in_reply_to"]?.event_id;
  if (typeof target !== "string") return null;
  const original = room.findEventById(target);
  const text = !original ? "a message"
    : original.isDecryptionFailure() ? undecryptable(original.decryptionFailureReason).preview
    : stripReplyFallback(String(original.getContent().body ?? ""));
  const quote = el("blockquote", { class: "zorv-quote", tabindex: 0 },
    el("strong", {}, original ? name(room, original.getSender()) : "In reply to"), " ", text.slice(0, 200));
  quote.addEventListener("click", () => onOpen(target));
  return quote;
}

function statusLine(client: MatrixClient, room: Room, event: MatrixEvent): HTMLElement | null {
  const status = event.status;
  if (status === null) return null;
  if (status === EventStatus.NOT_SENT) {
    return el("div", { class: "zorv-send-failed", role: "alert" }, "Failed to send. ",
      button("Retry", () => void client.resendEvent(event, room).catch(() => undefined), { class: "zorv-link" }),
      " · ",
      button("Delete", () => client.cancelPendingEvent(event), { class: "zorv-link" }));
  }
  if (status === EventStatus.SENT) return null;
  return el("div", { class: "zorv-sending zorv-muted" }, "Sending…");
}

export function renderTimeline(
  client: MatrixClient,
  room: Room,
  container: HTMLElement,
  actions: TimelineActions,
  unreadFrom?: string,
): void {
  const me = client.getSafeUserId();
  const { shown, edits, reactions } = timelineModel(room.getLiveTimeline().getEvents());
  // In an encrypted room a message that came without encryption is marked: anyone on the way
  // could have read or written it. Messages from before the room turned encryption on are not.
  let encryptedHere = room.hasEncryptionStateEvent() && !shown.some((e) => e.getType() === "m.room.encryption");
  // Where each other member has read up to, shown under the newest message of someone else at or
  // before their receipt (their own messages say nothing about what they have seen).
  const seenBy = new Map<string, string[]>();
  const all = room.getLiveTimeline().getEvents();
  for (const member of room.getJoinedMembers()) {
    if (member.userId === me) continue;
    const upTo = room.getEventReadUpTo(member.userId);
    let at = upTo ? all.findIndex((e) => e.getId() === upTo) : -1;
    while (at >= 0 && (all[at].getSender() === member.userId || all[at].isState() || !MESSAGE_TYPES.includes(all[at].getType()) || all[at].isRelation("m.replace"))) at -= 1;
    const id = at >= 0 ? all[at].getId() : undefined;
    if (id) seenBy.set(id, [...(seenBy.get(id) ?? []), member.name]);
  }
  const items: HTMLElement[] = [];
  let previousSender: string | undefined;
  for (const event of shown) {
    const id = event.getId() ?? "";
    const line = event.isState() || event.getType() === "m.room.create" ? stateLine(room, event) : null;
    if (event.getType() === "m.room.encryption") encryptedHere = true;
    if (event.isState()) {
      if (line) items.push(el("div", { class: "zorv-state-line", "data-event-id": id }, line));
      previousSender = undefined;
      continue;
    }
    if (!MESSAGE_TYPES.includes(event.getType())) continue;
    // The first message the person has not read yet begins below a line, and a group of its own.
    if (id === unreadFrom) {
      items.push(el("div", { class: "zorv-unread-marker", role: "separator", "aria-label": "New messages", "data-zorv-unread-marker": true }, el("span", {}, "New messages")));
      previousSender = undefined;
    }
    const sender = event.getSender() ?? "";
    const grouped = previousSender === sender;
    previousSender = sender;
    const item = el("article", {
      class: `zorv-message${grouped ? " zorv-grouped" : ""}${sender === me ? " zorv-own" : ""}`,
      "data-event-id": id,
      tabindex: -1,
    });
    const side = grouped ? el("span", { class: "zorv-avatar-space" }) : avatar(name(room, sender), sender);
    const main = el("div", { class: "zorv-message-main" });
    if (!grouped) {
      const time = new Date(event.getTs()).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
      main.append(el("div", { class: "zorv-message-head" }, el("span", { class: "zorv-sender" }, name(room, sender)), el("time", { class: "zorv-muted" }, time)));
    }
    const quote = replyQuote(room, event, (target) => {
      container.querySelector<HTMLElement>(`[data-event-id="${CSS.escape(target)}"]`)?.scrollIntoView({ block: "center" });
    });
    if (quote) main.append(quote);
    main.append(messageBody(room, event, edits.get(id)));
    // A message of this device on its way is encrypted just before it is sent: only what the
    // server gave is judged.
    // A stand-in says nothing of how the event it stands for came.
    if (encryptedHere && event.status === null && !event.isEncrypted() && !event.isRedacted() && event.getType() !== TOO_LARGE_TYPE) {
      const why = "Not encrypted: this message came without end-to-end encryption, although the room is encrypted";
      main.append(el("div", { class: "zorv-plain-mark", role: "note", "aria-label": why, title: why, "data-zorv-unencrypted": true }, icon("unlock", 12), " Not encrypted"));
    }
    const byKey = reactions.get(id);
    if (byKey) {
      const row = el("div", { class: "zorv-reactions" });
      for (const [key, list] of byKey) {
        const mine = list.some((r) => r.getSender() === me);
        const chip = button(`${key} ${list.length}`, () => actions.react(event, key), {
          class: `zorv-reaction${mine ? " zorv-mine" : ""}`,
          "aria-pressed": mine ? "true" : "false",
          title: list.map((r) => name(room, r.getSender())).join(", "),
        });
        row.append(chip);
      }
      main.append(row);
    }
    const status = statusLine(client, room, event);
    if (status) main.append(status);
    const readers = seenBy.get(id);
    if (readers) main.append(el("div", { class: "zorv-receipts zorv-muted" }, `Seen by ${readers.join(", ")}`));
    const tools = el("div", { class: "zorv-message-tools" });
    if (event.status === null && !event.isRedacted()) {
      for (const key of QUICK_REACTIONS) tools.append(button(key, () => actions.react(event, key), { title: `React with ${key}`, class: "zorv-tool" }));
      tools.append(button("Reply", () => actions.reply(event), { class: "zorv-tool" }));
      if (sender === me && event.getContent().msgtype === "m.text") tools.append(button("Edit", () => actions.edit(event), { class: "zorv-tool" }));
    }
    item.append(side, main, tools);
    items.push(item);
  }
  container.replaceChildren(...items);
}
