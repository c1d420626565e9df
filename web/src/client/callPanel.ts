// The entry to a room's call: the call page in a frame above the room, and the host it reaches
// through this window (the room, the room token, the call membership, the media keys, the call's
// window). The room learns that we are in the call only once the media server has taken us in;
// leaving, closing the panel and the page going away empty the membership again, and dropping
// the frame tells the native side to drop the widget's calls. Memberships of this device that no
// call holds, left over from a program that died, are emptied once the rooms are known.
import { ClientEvent, RoomStateEvent, type MatrixClient, type MatrixEvent, type Room } from "matrix-js-sdk";
import type { CallHost, CallRequest } from "../call/host";
import { readCallSettings } from "../call/settings";
import type { Voice } from "../call/voice";
import { callForget, closeCallWindow, setInCall, setTalkKey } from "../native/commands";
import { callDivider } from "./callDivider";
import { CallKeys } from "./callKeys";
import { button, el } from "./dom";
import { focusOfOldest, roomCredentials, tokenService } from "./callFocus";
import { CallMembershipKeeper, emptyStaleMemberships, keeperTimes } from "./callMembership";
import { CALL_MEMBER_EVENT, callIdentity, callMemberships, membershipContent, membershipLifetime } from "./matrixCall";

let widgets = 0;
// The longest a timer of the page waits.
const MOST_TIMER_MS = 2 ** 31 - 1;

export interface CallPanel {
  close(): void;
  // The talk key, pressed or released (the shell's global key, or this page's own key events).
  talk(pressed: boolean): void;
}

interface OpenCall {
  widgetId: string;
  roomId: string;
  panel: HTMLElement;
  frame: HTMLIFrameElement;
  host: CallHost;
  joined: boolean;
  membership: CallMembershipKeeper | null;
  requests: Set<(request: CallRequest) => void>;
  keys: CallKeys | null;
  popup: Window | null;
  stopState: () => void;
}

export function createCallPanel(host: HTMLElement, voice: Voice, client: MatrixClient): CallPanel {
  let open: OpenCall | null = null;
  let pageTalkKey = false;

  const leaveMembership = (call: OpenCall) => {
    if (!call.joined) return;
    call.joined = false;
    call.keys?.dispose();
    call.keys = null;
    voice.left();
    // A membership still being written is emptied once it is there; else at once, so that it
    // goes out while the page goes away.
    void call.membership?.leave();
    call.membership = null;
  };

  const close = () => {
    if (!open) return;
    const call = open;
    open = null;
    call.stopState();
    leaveMembership(call);
    call.popup?.close();
    if (call.popup) void closeCallWindow();
    call.panel.remove();
    void callForget(call.widgetId);
  };

  const makeHost = (room: Room, widgetId: string, holder: () => OpenCall | null): CallHost => {
    const encrypted = room.hasEncryptionStateEvent();
    // The token service this call meets at, once chosen.
    let service: string | null = null;
    const me = (): OpenCall | null => {
      const call = holder();
      return call && call.widgetId === widgetId ? call : null;
    };
    const applyTalkKey = async () => {
      const settings = readCallSettings();
      const wanted = me()?.joined && settings.pushToTalk ? settings.pushToTalkKey : null;
      // Told even when there is none, so that the program lets go of the key it held.
      const global = await setTalkKey(wanted);
      pageTalkKey = wanted !== null && !global;
    };
    return {
      roomId: room.roomId,
      roomName: room.name,
      encrypted,
      voice,
      async credentials() {
        // Where the call already is, or else where our own server holds calls.
        const self = callIdentity(client.getSafeUserId(), client.getDeviceId() ?? "");
        service = focusOfOldest(callMemberships(room).filter((m) => m.identity !== self)) ?? (await tokenService(client));
        if (!service) throw new Error("this server offers no calls (its well-known file names no token service)");
        return roomCredentials(client, room.roomId, service);
      },
      async joined() {
        const call = me();
        if (!call || call.joined || !service) return;
        // Joined already while the membership is written: closing the panel meanwhile empties it.
        call.joined = true;
        const at = service;
        const membership = new CallMembershipKeeper(client, room.roomId,
          (times) => membershipContent(client.getDeviceId() ?? "", at, room.roomId, times), keeperTimes(membershipLifetime()));
        call.membership = membership;
        try {
          await membership.join();
        } catch (refused) {
          // Nobody sees us in the call: the page says why and leaves the media server.
          call.joined = false;
          call.membership = null;
          throw refused;
        }
        if (!call.joined) return;
        voice.joined(room.roomId, room.name);
        if (encrypted) {
          call.keys = new CallKeys(client, room);
          call.keys.start();
        }
        await applyTalkKey();
      },
      async left() {
        const call = me();
        if (call) leaveMembership(call);
      },
      onKey(handler) {
        const call = me();
        return call?.keys ? call.keys.onKey(handler) : () => undefined;
      },
      // The call as the page shows it: whoever holds a membership now, whatever the media server
      // still lists (a dead device's membership is emptied by the server, or runs out).
      inCall: (identity) => callMemberships(room).some((m) => m.identity === identity),
      onMembers(handler) {
        let burst: ReturnType<typeof setTimeout> | undefined;
        let end: ReturnType<typeof setTimeout> | undefined;
        const changed = () => {
          burst = undefined;
          handler();
          // The first membership that is not renewed in time ends then.
          clearTimeout(end);
          const first = Math.min(...callMemberships(room).map((m) => m.end));
          if (Number.isFinite(first)) end = setTimeout(changed, Math.min(Math.max(first - Date.now() + 1, 0), MOST_TIMER_MS));
        };
        // A burst of changes (a sync's worth) is read once, after the room's state has taken it all.
        const onState = (event: MatrixEvent) => {
          if (event.getRoomId() !== room.roomId || burst !== undefined) return;
          if (event.getType() === CALL_MEMBER_EVENT || event.getType() === "m.room.member") burst = setTimeout(changed, 0);
        };
        client.on(RoomStateEvent.Events, onState);
        changed();
        return () => {
          client.off(RoomStateEvent.Events, onState);
          clearTimeout(burst);
          clearTimeout(end);
        };
      },
      displayName(identity) {
        const m = callMemberships(room).find((x) => x.identity === identity);
        // The token service's identities are "<user id>:<device id>".
        const cut = identity.lastIndexOf(":");
        const userId = m?.userId ?? (identity.startsWith("@") && cut > 0 ? identity.slice(0, cut) : identity);
        return room.getMember(userId)?.name ?? userId;
      },
      onRequest(handler) {
        const call = me();
        call?.requests.add(handler);
        return () => call?.requests.delete(handler);
      },
      fill(on) {
        const call = me();
        call?.frame.toggleAttribute("data-filling", on);
        call?.panel.classList.toggle("zorv-call-filling", on);
      },
      async openWindow() {
        const call = me();
        if (!call) return null;
        call.popup?.close();
        call.popup = window.open("about:blank#zorv-call", "zorv-call", "width=420,height=320");
        return call.popup;
      },
      closeWindow() {
        const call = me();
        call?.popup?.close();
        if (call) call.popup = null;
        void closeCallWindow();
      },
      ended() {
        if (me()) close();
      },
      talkKeyChanged() {
        void applyTalkKey();
      },
    };
  };

  voice.opener = {
    open(roomId) {
      const room = client.getRoom(roomId);
      if (!room || room.getMyMembership() !== "join") return false;
      if (open && open.roomId === roomId) return true;
      close();
      widgets += 1;
      const widgetId = `call-widget-${widgets}`;
      const frame = el("iframe", {
        class: "zorv-call-frame",
        title: `Call in ${room.name}`,
        src: `/call.html?widgetId=${encodeURIComponent(widgetId)}&roomId=${encodeURIComponent(roomId)}`,
        allow: "camera; microphone; display-capture; autoplay",
      });
      const panel = el("section", { class: "zorv-call-panel", "aria-label": "Call", "data-room-id": roomId },
        el("div", { class: "zorv-call-bar" }, el("strong", {}, `Call · ${room.name}`), el("span", { class: "zorv-spacer" }),
          button("Close", () => close(), { class: "zorv-button", "data-zorv-call-close": true })),
        frame);
      panel.append(callDivider(panel));
      const call: OpenCall = {
        widgetId, roomId, panel, frame, joined: false, membership: null, requests: new Set(), keys: null, popup: null, stopState: () => undefined,
        host: null as unknown as CallHost,
      };
      call.host = makeHost(room, widgetId, () => open);
      // Who is in the call changes the keys of an encrypted call; a burst of changes is read once.
      let burst: ReturnType<typeof setTimeout> | undefined;
      const onState = (event: MatrixEvent) => {
        if (event.getRoomId() !== roomId || event.getType() !== CALL_MEMBER_EVENT || burst !== undefined) return;
        burst = setTimeout(() => {
          burst = undefined;
          open?.keys?.membersChanged();
        }, 0);
      };
      client.on(RoomStateEvent.Events, onState);
      call.stopState = () => client.off(RoomStateEvent.Events, onState);
      open = call;
      host.prepend(panel);
      return true;
    },
    close,
    pickShare() {
      for (const handler of open?.requests ?? []) handler("pick-share");
    },
    stopShare() {
      for (const handler of open?.requests ?? []) handler("stop-share");
    },
  };

  // Once the server has told the rooms' state (at sign-in and at start; what the page kept of
  // them from its last run may be older than its last call).
  const tidy = (state: string | null, _previous?: unknown, data?: { fromCache?: boolean } | null) => {
    if ((state !== "PREPARED" && state !== "SYNCING") || data?.fromCache) return;
    client.off(ClientEvent.Sync, tidy);
    void emptyStaleMemberships(client, (roomId) => open?.roomId === roomId);
  };
  client.on(ClientEvent.Sync, tidy);
  tidy(client.getSyncState(), null, client.getSyncStateData());

  // Hosts of this page's call frames, by widget id.
  window.zorvCallHost = (widgetId) => (open && open.widgetId === widgetId ? open.host : null);

  // The native side keeps the screen awake while we are in a call.
  let wasInCall = false;
  voice.subscribe(() => {
    const inCall = voice.state().inCall;
    if (inCall === wasInCall) return;
    wasInCall = inCall;
    void setInCall(inCall);
    if (!inCall) {
      pageTalkKey = false;
      void setTalkKey(null);
    }
  });

  // When the talk key does not work in every window, this page's own key events drive it.
  const talk = (pressed: boolean) => {
    for (const handler of open?.requests ?? []) handler(pressed ? "talk-down" : "talk-up");
  };
  const pageKey = (event: KeyboardEvent) => {
    if (!pageTalkKey || event.code !== readCallSettings().pushToTalkKey || event.repeat) return;
    if (event.target instanceof HTMLInputElement || event.target instanceof HTMLTextAreaElement) return;
    talk(event.type === "keydown");
  };
  window.addEventListener("keydown", pageKey);
  window.addEventListener("keyup", pageKey);
  window.addEventListener("blur", () => talk(false));
  return { close, talk };
}
