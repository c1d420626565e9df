// The list of rooms: invites first (accept or decline), then joined rooms by their latest
// activity, each with its unread count. Arrow keys move between rows.
import type { MatrixClient, Room } from "matrix-js-sdk";
import { avatar, button, el, icon } from "./dom";
import { callGoingOn } from "./matrixCall";
import { roomPath } from "./router";
import { messageSummary } from "./messageSummary";
import { TOO_LARGE_TYPE } from "./oversizedEvents";
import { shownName } from "./shownText";
import { unreadCount } from "./unread";

export interface RoomListHooks {
  open(path: string): void;
  showError(text: string): void;
}

function preview(room: Room): string {
  const events = room.getLiveTimeline().getEvents();
  for (let i = events.length - 1; i >= 0; i -= 1) {
    const event = events[i];
    if (event.getType() === "m.room.encrypted") return "Encrypted message";
    if ((event.getType() !== "m.room.message" && event.getType() !== TOO_LARGE_TYPE) || event.isRelation("m.replace")) continue;
    const who = shownName(room.getMember(event.getSender() ?? "")?.name ?? event.getSender() ?? "");
    return `${who}: ${messageSummary(event)}`;
  }
  return "";
}

export function sortedRooms(client: MatrixClient): { invites: Room[]; joined: Room[] } {
  const rooms = client.getRooms();
  return {
    invites: rooms.filter((r) => r.getMyMembership() === "invite"),
    joined: rooms.filter((r) => r.getMyMembership() === "join").sort((a, b) => b.getLastActiveTimestamp() - a.getLastActiveTimestamp()),
  };
}

export function renderRoomList(client: MatrixClient, list: HTMLElement, selected: string | null, filter: string, hooks: RoomListHooks): void {
  const me = client.getSafeUserId();
  const { invites, joined } = sortedRooms(client);
  const match = (room: Room) => !filter || room.name.toLowerCase().includes(filter.toLowerCase());
  const items: HTMLElement[] = [];
  const shownInvites = invites.filter(match);
  if (shownInvites.length) {
    items.push(el("li", { class: "zorv-section", role: "presentation" }, "Invites"));
    for (const room of shownInvites) {
      const roomName = shownName(room.name);
      const inviter = room.getMember(me)?.events.member?.getSender();
      items.push(el("li", { class: "zorv-room-row zorv-invite", "data-room-id": room.roomId },
        avatar(roomName, room.roomId, 40),
        el("span", { class: "zorv-row-text" }, el("span", { class: "zorv-row-name" }, roomName), el("span", { class: "zorv-row-preview zorv-muted" }, `Invited by ${shownName(inviter ?? "someone")}`)),
        // The answers take a line of their own, so that the room and who invited stay whole.
        el("span", { class: "zorv-invite-answers" },
          button("Accept", () => {
            client.joinRoom(room.roomId).then(() => hooks.open(roomPath(room.roomId)), (error: unknown) => hooks.showError(`Could not join ${roomName}: ${(error as Error).message}`));
          }, { class: "zorv-button zorv-primary zorv-small" }),
          button("Decline", () => void client.leave(room.roomId).catch(() => undefined), { class: "zorv-button zorv-small" }))));
    }
  }
  const shownJoined = joined.filter(match);
  // The heading stays while nothing is searched for: it is where an empty account's hint goes.
  if (shownJoined.length || !filter) items.push(el("li", { class: "zorv-section", role: "presentation" }, "Rooms"));
  for (const room of shownJoined) {
    const roomName = shownName(room.name);
    const unread = unreadCount(room, me);
    const link = el("a", {
      class: `zorv-room-row${room.roomId === selected ? " zorv-selected" : ""}${unread ? " zorv-unread" : ""}`,
      href: roomPath(room.roomId),
      "data-room-id": room.roomId,
      "aria-current": room.roomId === selected ? "page" : false,
    },
      avatar(roomName, room.roomId, 40),
      el("span", { class: "zorv-row-text" },
        el("span", { class: "zorv-row-name" }, roomName, room.hasEncryptionStateEvent() ? el("span", { class: "zorv-lock", title: "Encrypted" }, icon("lock", 12)) : null),
        el("span", { class: "zorv-row-preview zorv-muted" }, preview(room))),
      callGoingOn(room) ? el("span", { class: "zorv-call-mark", title: "A call is going on", "aria-label": "A call is going on", "data-zorv-call-mark": true }, icon("phone", 14)) : null,
      unread ? el("span", { class: "zorv-unread-count", "aria-label": `${unread} unread` }, String(unread)) : null);
    link.addEventListener("click", (event) => {
      if (event.button !== 0 || event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      event.stopPropagation();
      hooks.open(roomPath(room.roomId));
    });
    items.push(el("li", {}, link));
  }
  if (joined.length === 0 && invites.length === 0) items.push(el("li", { class: "zorv-empty zorv-muted" }, "No rooms yet. Create one to start talking."));
  else if (shownJoined.length === 0 && shownInvites.length === 0) items.push(el("li", { class: "zorv-empty zorv-muted", role: "status" }, `No room matches “${filter}”.`));
  // A list drawn as it already stands is left alone: the sync calls for it often (receipts,
  // each room's events, a second sync right after the first) while nothing shown changes.
  const rows = list.children;
  if (rows.length === items.length && items.every((item, i) => item.isEqualNode(rows[i]))) return;
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement.dataset.roomId : undefined;
  list.replaceChildren(...items);
  if (focused) list.querySelector<HTMLElement>(`a[data-room-id="${CSS.escape(focused)}"]`)?.focus();
}

// Up and Down move between the rows' links.
export function listKeyboard(list: HTMLElement): void {
  list.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    const rows = [...list.querySelectorAll<HTMLElement>("a.zorv-room-row")];
    const at = rows.indexOf(document.activeElement as HTMLElement);
    const next = rows[Math.max(0, Math.min(rows.length - 1, at + (event.key === "ArrowDown" ? 1 : -1)))];
    if (next) {
      event.preventDefault();
      next.focus();
    }
  });
}
