// The entry to a room's call: the call page in a frame above the room. The frame stands for the
// call in the voice state; dropping it tells the native side to drop the widget's calls.
import type { Room } from "matrix-js-sdk";
import type { Voice } from "../call/voice";
import { callForget, setInCall, setTalkKey } from "../native/commands";
import { button, el } from "./dom";

let widgets = 0;

export function createCallPanel(host: HTMLElement, voice: Voice, roomById: (id: string) => Room | null): { close(): void } {
  let open: { widgetId: string; panel: HTMLElement } | null = null;

  const close = () => {
    if (!open) return;
    const { widgetId, panel } = open;
    open = null;
    panel.remove();
    voice.left();
    void callForget(widgetId);
  };

  voice.opener = {
    open(roomId) {
      const room = roomById(roomId);
      if (!room || room.getMyMembership() !== "join") return false;
      if (open && voice.state().roomId === roomId) return true;
      close();
      widgets += 1;
      const widgetId = `call-widget-${widgets}`;
      const frame = el("iframe", {
        class: "zorv-call-frame",
        title: `Call in ${room.name}`,
        src: `/call.html?widgetId=${encodeURIComponent(widgetId)}&roomId=${encodeURIComponent(roomId)}`,
        allow: "camera; microphone; display-capture; autoplay",
      });
      const panel = el("section", { class: "zorv-call-panel", "aria-label": "Call" },
        el("div", { class: "zorv-call-bar" }, el("strong", {}, `Call · ${room.name}`), el("span", { class: "zorv-spacer" }),
          button("Leave", () => close(), { class: "zorv-button zorv-danger" })),
        frame);
      host.prepend(panel);
      open = { widgetId, panel };
      voice.joined(roomId, room.name);
      return true;
    },
    close,
    pickShare() {
      // Picking what to share belongs to the call page.
    },
  };

  // The native side keeps the screen awake and holds no talk key while in a call of this page.
  let wasInCall = false;
  voice.subscribe(() => {
    const inCall = voice.state().inCall;
    if (inCall === wasInCall) return;
    wasInCall = inCall;
    void setInCall(inCall);
    void setTalkKey(null);
  });
  return { close };
}
