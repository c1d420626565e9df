// The message composer: text (Enter sends, Shift+Enter a new line), replies, edits, attachments,
// and the typing notice while a message is being written.
import type { MatrixClient, MatrixEvent, Room } from "matrix-js-sdk";
import { button, el } from "./dom";
import { encryptAttachment } from "./media";
import { shownName } from "./shownText";

const TYPING_TIMEOUT_MS = 5_000;
const TYPING_REPEAT_MS = 3_000;

export interface Composer {
  element: HTMLElement;
  replyTo(event: MatrixEvent): void;
  edit(event: MatrixEvent): void;
  focus(): void;
}

async function imageSize(file: File): Promise<{ w: number; h: number } | null> {
  try {
    const bitmap = await createImageBitmap(file);
    const size = { w: bitmap.width, h: bitmap.height };
    bitmap.close();
    return size;
  } catch {
    return null;
  }
}

export async function sendFile(client: MatrixClient, room: Room, file: File): Promise<void> {
  const isImage = file.type.startsWith("image/");
  const info: Record<string, unknown> = { mimetype: file.type || "application/octet-stream", size: file.size };
  if (isImage) Object.assign(info, await imageSize(file));
  const content: Record<string, unknown> = { msgtype: isImage ? "m.image" : "m.file", body: file.name, info };
  if (client.isRoomEncrypted(room.roomId) || room.hasEncryptionStateEvent()) {
    const { data, file: keys } = await encryptAttachment(await file.arrayBuffer());
    const upload = await client.uploadContent(new Blob([data], { type: "application/octet-stream" }), { includeFilename: false, type: "application/octet-stream" });
    content.file = { ...keys, url: upload.content_uri };
  } else {
    const upload = await client.uploadContent(file, { name: file.name, type: file.type });
    content.url = upload.content_uri;
  }
  await client.sendMessage(room.roomId, content as never);
}

export function createComposer(client: MatrixClient, room: Room, onError: (text: string) => void): Composer {
  const me = client.getSafeUserId();
  let replying: MatrixEvent | null = null;
  let editing: MatrixEvent | null = null;
  let lastTyping = 0;

  const banner = el("div", { class: "zorv-composer-banner", hidden: true });
  const input = el("textarea", { class: "zorv-composer-input", rows: 1, placeholder: `Message ${shownName(room.name)}`, "aria-label": "Message" });
  const fileInput = el("input", { type: "file", hidden: true, "aria-label": "Attach a file" });
  const attach = button("+", () => fileInput.click(), { class: "zorv-icon-button", title: "Attach a file", "aria-label": "Attach a file" });
  const send = button("Send", () => void submit(), { class: "zorv-button zorv-primary" });
  const element = el("div", { class: "zorv-composer" }, banner, el("div", { class: "zorv-composer-row" }, attach, input, send), fileInput);

  const setTyping = (typing: boolean) => {
    const now = Date.now();
    if (typing && now - lastTyping < TYPING_REPEAT_MS) return;
    lastTyping = typing ? now : 0;
    void client.sendTyping(room.roomId, typing, TYPING_TIMEOUT_MS).catch(() => undefined);
  };

  const showBanner = () => {
    const target = replying ?? editing;
    banner.hidden = !target;
    if (!target) return banner.replaceChildren();
    const who = room.getMember(target.getSender() ?? "")?.name ?? target.getSender();
    banner.replaceChildren(
      el("span", {}, replying ? `Replying to ${who}` : "Editing your message"),
      button("Cancel", () => reset(), { class: "zorv-link" }),
    );
  };
  const reset = () => {
    replying = editing = null;
    input.value = "";
    // Emptied by code, the box gets no input event: its grown height goes back by hand.
    input.style.height = "";
    showBanner();
  };

  async function submit(): Promise<void> {
    const text = input.value.trim();
    if (!text) return;
    const replyTarget = replying;
    const editTarget = editing;
    reset();
    setTyping(false);
    let content: Record<string, unknown> = { msgtype: "m.text", body: text };
    if (editTarget) {
      content = {
        msgtype: "m.text",
        body: `* ${text}`,
        "m.new_content": { msgtype: "m.text", body: text },
        "m.relates_to": { rel_type: "m.replace", event_id: editTarget.getId() },
      };
    } else if (replyTarget) {
      content["m.relates_to"] = { "m.in_reply_to": { event_id: replyTarget.getId() } };
    }
    // A failed send stays in the timeline with Retry; the promise's failure is shown there.
    client.sendMessage(room.roomId, content as never).catch(() => undefined);
  }

  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      void submit();
    } else if (event.key === "Escape" && (replying || editing)) {
      event.preventDefault();
      reset();
    } else if (event.key === "ArrowUp" && input.value === "") {
      const own = [...room.getLiveTimeline().getEvents()].reverse()
        .find((e) => e.getSender() === me && e.getContent().msgtype === "m.text" && !e.isRelation("m.replace"));
      if (own) {
        event.preventDefault();
        composer.edit(own);
      }
    }
  });
  input.addEventListener("input", () => {
    input.style.height = "auto";
    input.style.height = `${Math.min(input.scrollHeight, 200)}px`;
    setTyping(input.value.length > 0);
  });
  input.addEventListener("blur", () => {
    if (lastTyping) setTyping(false);
  });
  fileInput.addEventListener("change", () => {
    const file = fileInput.files?.[0];
    fileInput.value = "";
    if (file) sendFile(client, room, file).catch((error: unknown) => onError(`Could not send ${file.name}: ${error instanceof Error ? error.message : String(error)}`));
  });

  const composer: Composer = {
    element,
    replyTo(event) {
      editing = null;
      replying = event;
      showBanner();
      input.focus();
    },
    edit(event) {
      replying = null;
      editing = event;
      input.value = String(event.getContent().body ?? "");
      showBanner();
      input.focus();
    },
    focus: () => input.focus(),
  };
  return composer;
}
