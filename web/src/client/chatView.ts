// The signed-in client: the room list beside the open room, routes, the unread total (title and
// badge), the call entry and the answers to other programs.
import { ClientEvent, MatrixEventEvent, RoomEvent, type MatrixClient, type MatrixEvent, type Room } from "matrix-js-sdk";
import { isDesktopApp } from "../native/bridge";
import { Voice } from "../call/voice";
import { setBadge } from "../native/commands";
import { startIpc } from "../native/ipc";
import { listenToShortcuts } from "../native/shortcuts";
import { createCallPanel } from "./callPanel";
import { tellOfCallWhenClosed } from "./stillInCall";
import { CALL_MEMBER_EVENT } from "./matrixCall";
import { tooLargeText } from "./homeserverFetch";
import { messageSummary } from "./messageSummary";
import { RoomNotifier, showNotification } from "./notifications";
import { openSettings } from "./settingsDialog";
import { askNewRoom } from "./dialogs";
import { avatar, button, el } from "./dom";
import { renderRoomList, listKeyboard } from "./roomList";
import { createRoomView, type RoomView } from "./roomView";
import { SYNC_OPTIONS } from "./session";
import { currentRoute, navigate, onRoute, roomPath, type Route } from "./router";
import { shownName } from "./shownText";
import type { ShownLayout } from "./startCache";
import { totalUnread } from "./unread";

export interface ChatViewHooks {
  signOut(): void;
  clearCache(): void;
  onDrawn(): void;
  // The room list was drawn again (its rows may be as they were).
  onListDrawn(): void;
}

export interface ChatView {
  element: HTMLElement;
  // What the placeholder layout should show at the next start.
  shownLayout(): ShownLayout;
  restartSync(): void;
  dispose(): void;
}

export function createChatView(client: MatrixClient, hooks: ChatViewHooks): ChatView {
  const me = client.getSafeUserId();
  const voice = new Voice();
  const toast = el("div", { class: "zorv-toast", role: "alert", hidden: true });
  let toastTimer: ReturnType<typeof setTimeout> | undefined;
  const showError = (text: string) => {
    toast.textContent = text;
    toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => (toast.hidden = true), 6_000);
  };

  const filter = el("input", { type: "search", class: "zorv-search", placeholder: "Search rooms", "aria-label": "Search rooms" });
  const list = el("ul", { class: "zorv-room-list", "aria-label": "Rooms" });
  listKeyboard(list);
  const me_name = client.getUser(me)?.displayName ?? me;
  const sidebar = el("nav", { class: "zorv-sidebar", "aria-label": "Rooms" },
    el("header", { class: "zorv-sidebar-header" },
      avatar(me_name, me, 32),
      el("span", { class: "zorv-account", title: me }, me),
      button("Sign out", () => hooks.signOut(), { class: "zorv-link", "data-zorv-sign-out": true })),
    el("div", { class: "zorv-sidebar-tools" }, filter,
      button("+", () => void newRoom(), { class: "zorv-icon-button", title: "New room", "aria-label": "New room" })),
    list,
    el("footer", { class: "zorv-sidebar-footer" },
      button("Settings", () => openSettings(), { class: "zorv-link", "data-zorv-settings": true }),
      button("Clear cache", () => hooks.clearCache(), { class: "zorv-link zorv-muted" })));
  const main = el("main", { class: "zorv-main" });
  const element = el("div", { class: "zorv-chat", id: "zorv-main" }, sidebar, main, toast);

  const call = createCallPanel(main, voice, client);
  // At exit the program dispatches 'pagehide': the call membership ends with the page.
  const onPageHide = () => call.close();
  window.addEventListener("pagehide", onPageHide);
  let roomView: RoomView | null = null;
  let route: Route = currentRoute();
  let selected: string | null = null;

  async function newRoom(): Promise<void> {
    const answer = await askNewRoom();
    if (!answer) return;
    try {
      const { room_id } = await client.createRoom({
        name: answer.name || undefined,
        preset: "private_chat" as never,
        invite: answer.invite,
        initial_state: answer.encrypted ? [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }] : [],
        // Everyone in the room may hold a call membership.
        power_level_content_override: { events: { [CALL_MEMBER_EVENT]: 0 } },
      });
      navigate(roomPath(room_id));
    } catch (error) {
      showError(`Could not create the room: ${(error as Error).message}`);
    }
  }

  const welcome = () =>
    el("section", { class: "zorv-welcome" }, el("img", { src: "/zorv.svg", alt: "", width: 160, height: 160 }),
      el("p", { class: "zorv-muted" }, route.kind === "space" ? "Spaces are not shown in this version yet." : "Pick a room, or create one to start talking."),
      button("New room", () => void newRoom(), { class: "zorv-button zorv-primary" }));

  let shownOnce = false;
  // Shows the room the route names, and draws the list with it; false when it was shown already.
  function showRoute(): boolean {
    const roomId = route.kind === "room" ? route.roomId : null;
    const room = roomId ? (client.getRoom(roomId) ?? client.getRooms().find((r) => r.getCanonicalAlias() === roomId) ?? null) : null;
    const next = room && room.getMyMembership() === "join" ? room.roomId : null;
    if (shownOnce && next === selected && (roomView || !next)) return false;
    shownOnce = true;
    selected = next;
    roomView?.dispose();
    roomView = null;
    for (const child of [...main.children]) if (!child.classList.contains("zorv-call-panel")) child.remove();
    if (room && next) {
      roomView = createRoomView(client, room, { openCall: (r) => voice.join(r.roomId), showError }, route.kind === "room" ? route.eventId : undefined);
      main.append(roomView.element);
      roomView.focusComposer();
    } else {
      main.append(welcome());
    }
    drawList();
    return true;
  }

  let listFrame = 0;
  let lastTotal = -1;
  const unreadListeners = new Set<() => void>();
  const drawList = () => {
    listFrame = 0;
    renderRoomList(client, list, selected, filter.value, { open: (path) => navigate(path), showError });
    hooks.onListDrawn();
    const total = totalUnread(client);
    if (total !== lastTotal) {
      lastTotal = total;
      document.title = total > 0 ? `(${total}) Zorv` : "Zorv";
      void setBadge(total);
      for (const listener of unreadListeners) listener();
    }
  };
  const scheduleList = () => {
    if (!listFrame) listFrame = requestAnimationFrame(drawList);
    if (!selected && route.kind === "room") showRoute();
  };
  filter.addEventListener("input", drawList);

  let drawn = false;
  const onSync = (state: string, _previous?: string | null, data?: { error?: unknown }) => {
    // An answer too large to read fails the same way again: it is said at once, and what.
    const tooLarge = state === "ERROR" || state === "RECONNECTING" ? tooLargeText(data?.error) : null;
    if (tooLarge) showError(tooLarge);
    else if (state === "ERROR") showError("The connection to the server is lost. Trying again…");
    if (state !== "PREPARED" && state !== "SYNCING") return;
    if (!drawn) {
      drawn = true;
      if (!showRoute()) drawList();
      hooks.onDrawn();
    } else scheduleList();
  };
  client.on(ClientEvent.Sync, onSync);
  client.on(ClientEvent.Room, scheduleList);
  client.on(RoomEvent.Timeline, scheduleList);
  client.on(RoomEvent.Receipt, scheduleList);
  client.on(RoomEvent.Name, scheduleList);
  client.on(RoomEvent.MyMembership, scheduleList);
  client.on(MatrixEventEvent.Decrypted, scheduleList);
  // New messages of others, while their room is not in front of the person.
  const notifier = new RoomNotifier((notice) => showNotification(notice, (roomId) => navigate(roomPath(roomId))));
  const onLive = (event: MatrixEvent, room: Room | undefined, toStart: boolean | undefined, _removed: boolean, data: { liveEvent?: boolean }) => {
    if (!room || toStart || !data?.liveEvent || event.getSender() === me || !drawn) return;
    const tell = () => {
      if (event.getType() !== "m.room.message" || event.isRelation("m.replace")) return;
      if (room.roomId === selected && document.visibilityState === "visible" && document.hasFocus()) return;
      const who = shownName(room.getMember(event.getSender() ?? "")?.name ?? event.getSender() ?? "");
      const body = messageSummary(event);
      const title = shownName(room.name);
      notifier.notify({ roomId: room.roomId, title, body: who === title ? body : `${who}: ${body}` });
    };
    if (event.isEncrypted() && event.getType() === "m.room.encrypted") event.once(MatrixEventEvent.Decrypted, tell);
    else tell();
  };
  client.on(RoomEvent.Timeline, onLive as never);
  if (typeof Notification !== "undefined" && Notification.permission === "default" && !isDesktopApp()) void Notification.requestPermission().catch(() => undefined);
  const stopRoute = onRoute((next) => {
    route = next;
    if (drawn) showRoute();
  });
  const stopIpc = startIpc(voice, () => Math.max(0, lastTotal), (listener) => {
    unreadListeners.add(listener);
    return () => unreadListeners.delete(listener);
  });
  const stopShortcuts = listenToShortcuts(voice, (pressed) => call.talk(pressed));
  const stopStillInCall = tellOfCallWhenClosed(voice, (roomId) => navigate(roomPath(roomId)));
  if (client.getSyncState() === "PREPARED" || client.getSyncState() === "SYNCING") onSync("PREPARED");
  else main.append(el("section", { class: "zorv-welcome zorv-muted" }, "Loading your rooms…"));

  // Keyboard: Ctrl+K (or Cmd+K) searches rooms, Alt+Up/Down moves between rooms.
  element.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
      event.preventDefault();
      filter.focus();
    } else if (event.altKey && (event.key === "ArrowUp" || event.key === "ArrowDown")) {
      const ids = [...list.querySelectorAll<HTMLElement>("a.zorv-room-row")].map((a) => a.dataset.roomId!);
      const at = selected ? ids.indexOf(selected) : -1;
      const next = ids[at + (event.key === "ArrowDown" ? 1 : -1)];
      if (next) {
        event.preventDefault();
        navigate(roomPath(next));
      }
    }
  });

  return {
    element,
    shownLayout: () => ({
      room: selected !== null,
      rows: [...list.querySelectorAll<HTMLElement>("a.zorv-room-row")].slice(0, 30).map((row) => ({
        name: row.querySelector(".zorv-row-name")?.textContent?.trim() ?? "",
        selected: row.dataset.roomId === selected,
      })),
    }),
    restartSync() {
      client.stopClient();
      void client.startClient(SYNC_OPTIONS);
    },
    dispose() {
      window.removeEventListener("pagehide", onPageHide);
      client.off(RoomEvent.Timeline, onLive as never);
      notifier.dispose();
      call.close();
      stopIpc();
      stopShortcuts();
      stopStillInCall();
      stopRoute();
      roomView?.dispose();
      client.off(ClientEvent.Sync, onSync);
      client.off(ClientEvent.Room, scheduleList);
      client.off(RoomEvent.Timeline, scheduleList);
      client.off(RoomEvent.Receipt, scheduleList);
      client.off(RoomEvent.Name, scheduleList);
      client.off(RoomEvent.MyMembership, scheduleList);
      client.off(MatrixEventEvent.Decrypted, scheduleList);
      document.title = "Zorv";
      void setBadge(0);
    },
  };
}
