// Notifications of new messages: per room at most one every 8 s; the latest one held back in
// that time is shown when it ends. Inside the program they go through its notification facility;
// where that is missing (or in a browser) through the page's own notifications.
import { invokeNative, isDesktopApp } from "../native/bridge";

export const PER_ROOM_MS = 8_000;

export interface RoomNotice {
  roomId: string;
  title: string;
  body: string;
}

export class RoomNotifier {
  private readonly last = new Map<string, number>();
  private readonly held = new Map<string, { notice: RoomNotice; timer: ReturnType<typeof setTimeout> }>();

  constructor(
    private readonly show: (notice: RoomNotice) => void,
    private readonly now: () => number = Date.now,
  ) {}

  notify(notice: RoomNotice): void {
    const since = this.now() - (this.last.get(notice.roomId) ?? -Infinity);
    if (since >= PER_ROOM_MS && !this.held.has(notice.roomId)) {
      this.last.set(notice.roomId, this.now());
      this.show(notice);
      return;
    }
    const waiting = this.held.get(notice.roomId);
    if (waiting) {
      waiting.notice = notice;
      return;
    }
    const timer = setTimeout(() => {
      const entry = this.held.get(notice.roomId);
      this.held.delete(notice.roomId);
      if (!entry) return;
      this.last.set(notice.roomId, this.now());
      this.show(entry.notice);
    }, PER_ROOM_MS - since);
    this.held.set(notice.roomId, { notice, timer });
  }

  dispose(): void {
    for (const { timer } of this.held.values()) clearTimeout(timer);
    this.held.clear();
  }
}

// Shows one notice; a click brings the window forward with the room. Inside the program the
// click comes back as "zorv://notification" with the room (desktop set-up listens for it); when the
// program's facility refuses (no notification service on the desktop) the page's own is tried.
export function showNotification(notice: RoomNotice, openRoom: (roomId: string) => void): void {
  const page = () => {
    if (typeof Notification === "undefined" || Notification.permission !== "granted") return;
    const shown = new Notification(notice.title, { body: notice.body, tag: notice.roomId });
    shown.onclick = () => {
      window.focus();
      openRoom(notice.roomId);
    };
  };
  if (!isDesktopApp()) return page();
  invokeNative("plugin:notification|notify", { options: { title: notice.title, body: notice.body, extra: { roomId: notice.roomId } } }).catch(page);
}
