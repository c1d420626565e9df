// An open room: its header (with invite and call), timeline, typing notice and composer. Read
// receipts go out while the page is visible and the newest message is someone else's.
import { ClientEvent, Direction, MatrixEventEvent, RoomEvent, RoomMemberEvent, type MatrixClient, type MatrixEvent, type Room } from "matrix-js-sdk";
import { createComposer } from "./composer";
import { askText } from "./dialogs";
import { button, el, icon } from "./dom";
import { navigate } from "./router";
import { renderTimeline } from "./timeline";
import { shownName } from "./shownText";
import { callStanding } from "./matrixCall";
import { firstUnread } from "./unread";

export interface RoomViewHooks {
  openCall(room: Room): void;
  showError(text: string): void;
}

export interface RoomView {
  element: HTMLElement;
  focusComposer(): void;
  dispose(): void;
}

function typingText(room: Room, me: string): string {
  const names = room.getMembers().filter((m) => m.typing && m.userId !== me).map((m) => m.name);
  if (names.length === 0) return "";
  if (names.length === 1) return `${names[0]} is typing…`;
  if (names.length === 2) return `${names[0]} and ${names[1]} are typing…`;
  return "Several people are typing…";
}

export function createRoomView(client: MatrixClient, room: Room, hooks: RoomViewHooks, focusEvent?: string): RoomView {
  const me = client.getSafeUserId();
  const encrypted = room.hasEncryptionStateEvent();
  const title = el("h2", { class: "zorv-room-title" }, shownName(room.name));
  const callButton = button("", () => hooks.openCall(room), { class: "zorv-button", "data-zorv-call": true });
  // "In call" while this device is in the room's call, "Join call" while others are, "Call" to
  // start one.
  const drawCallButton = () => {
    const standing = callStanding(room, me, client.getDeviceId() ?? "");
    const here = standing === "in";
    const others = standing === "others";
    const label = here ? " In call" : others ? " Join call" : " Call";
    if (callButton.textContent === label) return;
    callButton.replaceChildren(icon("phone", 15), label);
    callButton.title = here ? "Show the call you are in" : others ? "Join the call going on in this room" : "Start a call in this room";
    callButton.classList.toggle("zorv-primary", others);
  };
  drawCallButton();
  const header = el("header", { class: "zorv-room-header" },
    // Shown only where the window is too narrow for the list beside the room.
    button("‹ Rooms", () => navigate("/"), { class: "zorv-button zorv-room-back", "aria-label": "Back to the rooms" }),
    title,
    encrypted ? el("span", { class: "zorv-badge", title: "Messages here are end-to-end encrypted" }, icon("lock", 13), " Encrypted") : null,
    el("span", { class: "zorv-spacer" }),
    button("Invite", () => {
      void askText("Invite someone", "User ID", "@name:server").then((userId) => {
        if (userId) client.invite(room.roomId, userId).catch((error: unknown) => hooks.showError(`Could not invite ${userId}: ${(error as Error).message}`));
      });
    }, { class: "zorv-button" }),
    callButton,
  );
  const timeline = el("div", { class: "zorv-timeline", role: "log", "aria-label": `Messages in ${shownName(room.name)}`, "data-zorv-timeline": true, tabindex: 0 });
  const scroller = el("div", { class: "zorv-timeline-scroll" }, timeline);
  const typing = el("div", { class: "zorv-typing zorv-muted", "aria-live": "polite" });
  const composer = createComposer(client, room, hooks.showError);
  const element = el("section", { class: "zorv-room", "data-room-id": room.roomId }, header, scroller, typing, composer.element);

  let frame = 0;
  // A room with unread messages opens at the first of them, under a marker that stays where it
  // was put while the room is open (reading moves the receipt at once); any other room opens at
  // its end, unless it opens at a linked message.
  const unreadFrom = focusEvent ? undefined : firstUnread(room, me);
  // The view follows the newest message while it is at the end and stops following once the
  // person scrolls up. Only scrolling changes this: a grown timeline or a resized window moves
  // the end, not the choice.
  let following = !focusEvent && !unreadFrom;
  let pending: { selector: string; block: ScrollLogicalPosition } | undefined = focusEvent
    ? { selector: `[data-event-id="${CSS.escape(focusEvent)}"]`, block: "center" }
    : unreadFrom ? { selector: "[data-zorv-unread-marker]", block: "start" } : undefined;
  const atEnd = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 80;
  // Sizes are known only once the room is on the page and laid out, and change as messages,
  // images and the window do: keep the end (or the linked message, or the marker) in view as
  // they come.
  const keepInView = () => {
    if (!scroller.isConnected || scroller.clientHeight === 0) return;
    if (pending) {
      const item = timeline.querySelector<HTMLElement>(pending.selector);
      const { block } = pending;
      pending = undefined;
      if (item) {
        item.scrollIntoView({ block });
        // All of the rest fits below it: the view is at the end and follows from there.
        following = atEnd();
      } else following = true;
    }
    if (following) scroller.scrollTop = scroller.scrollHeight;
  };
  const sizes = new ResizeObserver(() => {
    keepInView();
    fillView();
  });
  sizes.observe(scroller);
  sizes.observe(timeline);
  const draw = () => {
    frame = 0;
    title.textContent = shownName(room.name);
    drawCallButton();
    // A redraw keeps the focus on the same message (or its tool).
    const focused = document.activeElement instanceof HTMLElement && timeline.contains(document.activeElement) ? document.activeElement : null;
    const focusedId = focused?.closest<HTMLElement>("[data-event-id]")?.dataset.eventId;
    const focusedTool = focused?.closest(".zorv-message-tools") ? focused.textContent : null;
    renderTimeline(client, room, timeline, {
      reply: (event) => composer.replyTo(event),
      edit: (event) => composer.edit(event),
      react: (event, key) => void react(event, key),
    }, unreadFrom);
    if (focusedId) {
      const item = timeline.querySelector<HTMLElement>(`[data-event-id="${CSS.escape(focusedId)}"]`);
      const tool = focusedTool ? [...(item?.querySelectorAll<HTMLElement>(".zorv-message-tools button") ?? [])].find((b) => b.textContent === focusedTool) : null;
      (tool ?? item)?.focus({ preventScroll: true });
    }
    typing.textContent = typingText(room, me);
    keepInView();
    fillView();
    sendReceipt();
  };
  const schedule = () => {
    if (!frame) frame = requestAnimationFrame(draw);
  };

  let receiptFor: string | undefined;
  const sendReceipt = () => {
    if (document.visibilityState !== "visible") return;
    const events = room.getLiveTimeline().getEvents();
    const last = [...events].reverse().find((e) => e.status === null && !e.isState() && e.getSender() !== me);
    if (!last || last.getId() === receiptFor || room.getEventReadUpTo(me) === last.getId()) return;
    const mine = [...events].reverse().find((e) => e.getSender() === me);
    if (mine && events.indexOf(mine) > events.indexOf(last)) return;
    receiptFor = last.getId();
    client.sendReadReceipt(last).catch(() => (receiptFor = undefined));
  };

  async function react(event: MatrixEvent, key: string): Promise<void> {
    const own = room.getLiveTimeline().getEvents().find((e) => {
      const rel = e.getContent()["m.relates_to"];
      return e.getType() === "m.reaction" && e.getSender() === me && rel?.event_id === event.getId() && rel?.key === key && !e.isRedacted();
    });
    try {
      if (own?.getId()) await client.redactEvent(room.roomId, own.getId()!);
      else await client.sendEvent(room.roomId, "m.reaction" as never, { "m.relates_to": { rel_type: "m.annotation", event_id: event.getId(), key } } as never);
    } catch (error) {
      hooks.showError(`Could not react: ${(error as Error).message}`);
    }
  }

  // Up and Down move between messages; a focused message shows its tools, which Tab reaches.
  timeline.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
    if (event.target instanceof HTMLTextAreaElement || event.target instanceof HTMLInputElement) return;
    const messages = [...timeline.querySelectorAll<HTMLElement>(".zorv-message")];
    if (messages.length === 0) return;
    const current = (event.target as HTMLElement).closest?.(".zorv-message") as HTMLElement | null;
    const at = current ? messages.indexOf(current) : messages.length;
    const next = messages[Math.max(0, Math.min(messages.length - 1, at + (event.key === "ArrowDown" ? 1 : -1)))];
    event.preventDefault();
    next.focus();
  });
  let loadingBack = false;
  // A page of older events, unless the room's start is reached or they are being loaded.
  const loadBack = () => {
    if (loadingBack || room.getLiveTimeline().getPaginationToken(Direction.Backward) === null) return;
    loadingBack = true;
    const before = scroller.scrollHeight;
    const top = scroller.scrollTop;
    const events = room.getLiveTimeline().getEvents().length;
    client.scrollback(room, 30).then(() => {
      loadingBack = false;
      // A page that brought nothing new ends the filling below.
      grew = room.getLiveTimeline().getEvents().length > events;
      draw();
      // Older messages go in above what is shown, which stays where it was on the screen (a room
      // a little taller than the view, opened at its end, stays at its end).
      if (!following) scroller.scrollTop = top + scroller.scrollHeight - before;
    }, () => (loadingBack = false));
  };
  // The newest events may all be ones the timeline does not show (a call's memberships, say): while
  // what is shown does not fill the view, older events are asked for, as scrolling up would.
  let grew = true;
  const fillView = () => {
    if (grew && scroller.clientHeight > 0 && scroller.scrollHeight <= scroller.clientHeight) loadBack();
  };
  scroller.addEventListener("scroll", () => {
    following = atEnd();
    if (scroller.scrollTop <= 40) loadBack();
  });

  const onTimeline = (_e: MatrixEvent, r: Room | undefined) => {
    if (r?.roomId === room.roomId) schedule();
  };
  const onRoomChange = (_a: unknown, r?: Room) => {
    if (!r || (r as Room).roomId === room.roomId) schedule();
  };
  const onDecrypted = (event: MatrixEvent) => {
    if (event.getRoomId() === room.roomId) schedule();
  };
  const onTyping = (_e: unknown, member: { roomId: string }) => {
    if (member.roomId === room.roomId) schedule();
  };
  const onVisible = () => sendReceipt();
  client.on(RoomEvent.Timeline, onTimeline);
  client.on(RoomEvent.LocalEchoUpdated, onTimeline as never);
  client.on(RoomEvent.Receipt, onRoomChange as never);
  client.on(RoomEvent.Redaction, onTimeline as never);
  client.on(RoomEvent.Name, onRoomChange as never);
  client.on(MatrixEventEvent.Decrypted, onDecrypted);
  client.on(RoomMemberEvent.Typing, onTyping as never);
  client.on(ClientEvent.Sync, schedule);
  document.addEventListener("visibilitychange", onVisible);
  window.addEventListener("focus", onVisible);
  draw();

  return {
    element,
    focusComposer: () => composer.focus(),
    dispose() {
      cancelAnimationFrame(frame);
      sizes.disconnect();
      client.off(RoomEvent.Timeline, onTimeline);
      client.off(RoomEvent.LocalEchoUpdated, onTimeline as never);
      client.off(RoomEvent.Receipt, onRoomChange as never);
      client.off(RoomEvent.Redaction, onTimeline as never);
      client.off(RoomEvent.Name, onRoomChange as never);
      client.off(MatrixEventEvent.Decrypted, onDecrypted);
      client.off(RoomMemberEvent.Typing, onTyping as never);
      client.off(ClientEvent.Sync, schedule);
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("focus", onVisible);
    },
  };
}
