// The entry to a room's call: the call page in a frame above the room, and the host it reaches
// through this window (the room, the room token, the call membership, the media keys, the call's
// window). The room learns that we are in the call only once the media server has taken us in;
// leaving, closing the panel and the page going away empty the membership again, and dropping
// the frame tells the native side to drop the widget's calls.
import { RoomStateEvent, type MatrixClient, type MatrixEvent, type Room } from "matrix-js-sdk";
import type { CallHost, CallRequest } from "../call/host";
import { readCallSettings } from "../call/settings";
import type { Voice } from "../call/voice";
import { callForget, closeCallWindow, setInCall, setTalkKey } from "../native/commands";
import { callDivider } from "./callDivider";
import { CallKeys } from "./callKeys";
import { button, el } from "./dom";
import { CALL_MEMBER_EVENT, callMemberships, membershipContent, putMembership, roomCredentials, tokenService } from "./matrixCall";

let widgets = 0;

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
  // The membership while it is being written.
  writing: Promise<void> | null;
  requests: Set<(request: CallRequest) => void>;
  keys: CallKeys | null;
  popup: Window | null;
  stopState: () => void;
}

export function createCallPanel(host: HTMLElement, voice: Voice, client: MatrixClient): CallPanel {
  let open: OpenCall | null = null;
  let serviceUrl: string | null = null;
  let pageTalkKey = false;

  const leaveMembership = (call: OpenCall) => {
    if (!call.joined) return;
    call.joined = false;
    call.keys?.dispose();
    call.keys = null;
    voice.left();
    const empty = () => putMembership(client, call.roomId, {}).catch((error) => console.warn("The call membership could not be ended", error));
    // A membership still being written is emptied once it is there; else at once, so that it
    // goes out while the page goes away.
    if (call.writing) void call.writing.then(empty, () => undefined);
    else void empty();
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
        serviceUrl ??= await tokenService(client);
        if (!serviceUrl) throw new Error("this server offers no calls (its well-known file names no token service)");
        return roomCredentials(client, room.roomId, serviceUrl);
      },
      async joined() {
        const call = me();
        if (!call || call.joined || !serviceUrl) return;
        // Joined already while the membership is written: closing the panel meanwhile empties it.
        call.joined = true;
        call.writing = putMembership(client, room.roomId, membershipContent(client.getDeviceId() ?? "", serviceUrl, room.roomId));
        try {
          await call.writing;
        } catch (refused) {
          // Nobody sees us in the call: the page says why and leaves the media server.
          call.joined = false;
          throw refused;
        } finally {
          call.writing = null;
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
        widgetId, roomId, panel, frame, joined: false, writing: null, requests: new Set(), keys: null, popup: null, stopState: () => undefined,
        host: null as unknown as CallHost,
      };
      call.host = makeHost(room, widgetId, () => open);
      // Who is in the call changes the keys of an encrypted call.
      const onState = (event: MatrixEvent) => {
        if (event.getRoomId() === roomId && event.getType() === CALL_MEMBER_EVENT) open?.keys?.membersChanged();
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
