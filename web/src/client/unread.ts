// Unread messages of a room: messages of others after the account's own read receipt. Counted in
// the page so that encrypted rooms count once their messages are decrypted.
import type { MatrixClient, MatrixEvent, Room } from "matrix-js-sdk";

const COUNTED = new Set(["m.room.message", "m.sticker", "m.room.encrypted"]);

// The unread messages of a room, newest first.
function unreadMessages(room: Room, userId: string): MatrixEvent[] {
  const events = room.getLiveTimeline().getEvents();
  const readUpTo = room.getEventReadUpTo(userId);
  const unread: MatrixEvent[] = [];
  for (let i = events.length - 1; i >= 0; i -= 1) {
    const event = events[i];
    if (event.getId() === readUpTo) break;
    if (event.getSender() === userId) break;
    if (COUNTED.has(event.getType()) && !event.isRedacted() && !event.isRelation("m.replace")) unread.push(event);
  }
  return unread;
}

export function unreadCount(room: Room, userId: string): number {
  return unreadMessages(room, userId).length;
}

// The oldest unread message: where a room with unread messages opens.
export function firstUnread(room: Room, userId: string): string | undefined {
  return unreadMessages(room, userId).at(-1)?.getId();
}

export function totalUnread(client: MatrixClient): number {
  const me = client.getSafeUserId();
  return client
    .getRooms()
    .filter((room) => room.getMyMembership() === "join")
    .reduce((sum, room) => sum + unreadCount(room, me), 0);
}
