// Answers to other programs on this computer: the state published for them, their requests
// forwarded by the native side, pairing and the list of connected programs.
import type { Voice, VoiceState } from "../call/voice";
import { errorText, isDesktopApp, listenNative } from "./bridge";
import { ipcAnswerPairing, ipcReply, ipcState } from "./commands";
import type { EventPayload } from "./contract";
import { showPairingDialog, closePairingDialog } from "./pairingDialog";

// A request of another program, forwarded by the native side; its id goes back with the answer.
export type IpcRequest = EventPayload<"zorv://ipc-call">;

const SETTLE_MS = 1_000;
const JOIN_MS = 3_000;

async function settle(voice: Voice, done: (state: VoiceState) => boolean, limit: number): Promise<VoiceState> {
  if (done(voice.state())) return voice.state();
  return new Promise((resolve) => {
    const stop = voice.subscribe(() => {
      if (!done(voice.state())) return;
      clearTimeout(timer);
      stop();
      resolve(voice.state());
    });
    const timer = setTimeout(() => {
      stop();
      resolve(voice.state());
    }, limit);
  });
}

const voiceObject = (state: VoiceState) => state;

// What a forwarded request does; a thrown error's message is the answer's error.
export async function answerRequest(voice: Voice, request: IpcRequest): Promise<unknown> {
  const params = request.params && typeof request.params === "object" ? request.params : {};
  const now = voice.state();
  const wanted = (key: string, current: boolean) => (typeof params[key] === "boolean" ? (params[key] as boolean) : !current);
  switch (request.method) {
    case "voice.setMuted": {
      const target = wanted("muted", now.muted);
      if (target !== now.muted) voice.toggleMicrophone();
      return voiceObject(await settle(voice, (s) => s.muted === target, SETTLE_MS));
    }
    case "voice.setDeafened": {
      if (!now.inCall) throw new Error("not in a call");
      const target = wanted("deafened", now.deafened);
      if (target !== now.deafened) voice.toggleDeafened();
      return voiceObject(await settle(voice, (s) => s.deafened === target && (!target || s.muted), SETTLE_MS));
    }
    case "voice.join": {
      const roomId = String(params.roomId ?? "");
      voice.join(roomId);
      const state = await settle(voice, (s) => s.inCall && s.roomId === roomId, JOIN_MS);
      if (!state.inCall || state.roomId !== roomId) throw new Error(`could not join ${roomId}: no such room here`);
      return {};
    }
    case "voice.leave":
      if (!now.inCall) throw new Error("not in a call");
      voice.leave();
      return {};
    case "screenshare.start":
      if (!now.inCall) throw new Error("not in a call");
      voice.startSharing();
      return {};
    case "screenshare.stop":
      if (!now.inCall) throw new Error("not in a call");
      voice.stopSharing();
      return {};
    default:
      throw new Error(`${request.method} is not known here`);
  }
}

// Publishes the state when it differs from the last one sent.
export class StatePublisher {
  private last: string | null = null;
  private lastUnread = -1;

  constructor(private readonly send: (voice: VoiceState, notifications: { unread: number }) => unknown = ipcState) {}

  publish(voice: VoiceState, unread: number): void {
    const text = JSON.stringify({ voice, notifications: { unread } });
    if (text === this.last && unread === this.lastUnread) return;
    this.last = text;
    this.lastUnread = unread;
    void this.send(voice, { unread });
  }
}

// Wires the answers for a signed-in account; the returned function stops them and sends the idle
// state.
export function startIpc(voice: Voice, unread: () => number, onUnread: (listener: () => void) => () => void): () => void {
  if (!isDesktopApp()) return () => undefined;
  const publisher = new StatePublisher();
  const publish = () => publisher.publish(voice.state(), unread());
  const stops = [
    voice.subscribe(publish),
    onUnread(publish),
    listenNative("zorv://ipc-call", (request) => {
      answerRequest(voice, request).then(
        (result) => ipcReply(request.id, result, null),
        (error: unknown) => ipcReply(request.id, null, errorText(error)),
      ).catch((error: unknown) => console.error(errorText(error)));
    }),
    listenNative("zorv://ipc-pair", (question) =>
      showPairingDialog(question, (scopes) => {
        ipcAnswerPairing(question.id, scopes).catch((error: unknown) => console.error(errorText(error)));
      }),
    ),
    listenNative("zorv://ipc-pair-closed", (payload) => closePairingDialog(payload?.id)),
  ];
  publish();
  return () => {
    for (const stop of stops) stop();
    publisher.publish(voice.idle(), 0);
  };
}
