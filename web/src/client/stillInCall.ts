// The main window closed while the call goes on (the program stays, in the tray or minimised):
// the desktop says so once per call, and a click on the notice brings the window back with the
// call's room, whose call panel has Leave.
import type { Voice } from "../call/voice";
import { listenNative } from "../native/bridge";
import { showNotification } from "./notifications";

// What the program sends when its main window closed during a call.
export const CLOSED_IN_CALL_EVENT = "zorv://closed-in-call" as const;

export function tellOfCallWhenClosed(voice: Voice, openRoom: (roomId: string) => void): () => void {
  let told = false;
  const stopVoice = voice.subscribe(() => {
    if (!voice.state().inCall) told = false;
  });
  const stopListening = listenNative(CLOSED_IN_CALL_EVENT, () => {
    const { inCall, roomId, roomName } = voice.state();
    if (!inCall || !roomId || told) return;
    told = true;
    showNotification({ roomId, title: `Zorv is still in the call in ${roomName ?? roomId}`, body: "Click to bring the window back." }, openRoom);
  });
  return () => {
    stopVoice();
    stopListening();
  };
}
