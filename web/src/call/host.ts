// What the call page needs of the chat around it (the main page that holds the Matrix account):
// the room, the media server's address and a room token, the call membership, the media keys of
// an encrypted call and the voice state. The main page offers it as zorvCallHost(widgetId) on its
// window; a page opened on its own may be given one on its own window (tests).
import type { Voice } from "./voice";

export interface CallCredentials {
  url: string;
  token: string;
}

// What the main page asks of the call: pick something to share, stop sharing, the talk key.
export type CallRequest = "pick-share" | "stop-share" | "talk-down" | "talk-up";

export interface CallHost {
  roomId: string;
  roomName: string;
  encrypted: boolean;
  voice: Voice;
  // The media server and a room token for this room (from the homeserver's token service).
  credentials(): Promise<CallCredentials>;
  // Told once the media server has taken us in, and when we leave.
  joined(identity: string): Promise<void>;
  left(): Promise<void>;
  // Media keys of the call's members (the own one included), each as (identity, index, key);
  // every current key is handed over at once when listening starts.
  onKey(handler: (identity: string, index: number, key: Uint8Array) => void): () => void;
  // Whether that media server identity holds a membership of the call now, and a listener told
  // whenever that may have changed. A host without these has everyone the media server lists in
  // the call.
  inCall?(identity: string): boolean;
  onMembers?(handler: () => void): () => void;
  // A person's name for a media server identity.
  displayName(identity: string): string;
  // The main page asks the call to pick something to share, or to react to the talk key.
  onRequest(handler: (request: CallRequest) => void): () => void;
  // Filling the main window with the call, and the call's window of its own.
  fill(on: boolean): void;
  openWindow(): Promise<Window | null>;
  closeWindow(): void;
  // The call ended from the page (leave, disconnect).
  ended(): void;
  // Push-to-talk or its key changed in the call's settings.
  talkKeyChanged?(): void;
}

declare global {
  interface Window {
    zorvCallHost?: (widgetId: string) => CallHost | null;
  }
}

export function findHost(widgetId: string, w: Window = window): CallHost | null {
  try {
    if (w.parent !== w && w.parent.zorvCallHost) return w.parent.zorvCallHost(widgetId);
  } catch {
    // Another origin around the frame.
  }
  return w.zorvCallHost?.(widgetId) ?? null;
}
