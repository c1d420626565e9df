// The call's own screen: the tiles, the reconnecting banner and the buttons for microphone,
// camera, sharing, settings, filling the window, a window of its own and leaving. It joins the
// media server with the host's room token, tells the host once joined, hands the media keys to
// the program and follows the voice state (mute, deafen, sharing) and the talk key.
import { button, el } from "../client/dom";
import { errorText } from "../native/bridge";
import { CallPlacement } from "./callWindow";
import type { CallHost } from "./host";
import { NativeRoom, type MicrophoneOptions } from "./nativeRoom";
import { PictureWindows } from "./pictureWindow";
import { keepParticipantVolume, participantVolume, readCallSettings, shareBitrate, shareCodec, type CallSettings, type SoundKind } from "./settings";
import { openSettings } from "./settingsPanel";
import { pickShare } from "./sharePicker";
import { Tiles } from "./tiles";

const DEVICE_ERRORS: Record<string, Record<string, string>> = {
  microphone: { NotFoundError: "No microphone was found." },
  camera: {
    NotFoundError: "No camera was found.",
    NotAllowedError: "Zorv may not use the camera.",
    NotReadableError: "The camera is in use by another program.",
  },
  share: { NotAllowedError: "Sharing was not allowed." },
};

export function deviceErrorText(kind: "microphone" | "camera" | "share", error: unknown): string {
  const name = error instanceof Error ? error.name : "";
  return DEVICE_ERRORS[kind][name] ?? `Could not turn on the ${kind === "share" ? "screen share" : kind}: ${errorText(error)}`;
}

// The fill button while the call is in its room, and while it fills the window.
export const FILL = { label: "Fill the window", title: "Let the call fill the whole window" } as const;
export const UNFILL = { label: "Back to the room", title: "Show the call in its room again (Escape)" } as const;

// How long "<name> left the call" stays.
const DEPARTURE_MS = 4_000;

function microphoneOptions(settings: CallSettings): MicrophoneOptions {
  return { noiseSuppression: settings.noiseSuppression, autoGainControl: settings.autoGainControl, bitrate: settings.voiceBitrate, device: settings.microphone };
}

export function startCall(root: HTMLElement, host: CallHost, roomName: string): { leave(): Promise<void> } {
  let settings = readCallSettings();
  const room = new NativeRoom({
    name: roomName,
    encrypted: host.encrypted,
    microphone: microphoneOptions(settings),
    camera: settings.camera,
    speakers: settings.speakers,
    inputVolume: settings.inputVolume,
  });
  const disposers: (() => void)[] = [];
  if (host.inCall && host.onMembers) {
    room.followMemberships(host.inCall);
    disposers.push(host.onMembers(() => room.membersChanged()));
  }
  let ended = false;
  let talking = false;
  // The own camera is on while the room holds its publication: the engine tells when it starts and
  // when it stops, also of itself (a camera that went away).
  const cameraOn = () => room.local()?.publications.has("camera") ?? false;

  const status = el("p", { class: "zorv-call-status zorv-muted", "aria-live": "polite" }, `Joining the call in ${host.roomName}…`);
  const banner = el("div", { class: "zorv-call-banner", role: "status", hidden: true }, "Reconnecting…");
  const error = el("p", { class: "zorv-call-error", role: "alert", hidden: true });
  const showError = (text: string) => {
    error.textContent = text;
    error.hidden = false;
  };
  const departures = el("div", { class: "zorv-call-departures", role: "status", "aria-live": "polite" });
  const departureTimers = new Set<ReturnType<typeof setTimeout>>();
  const departed = (identity: string) => {
    const line = el("p", { class: "zorv-call-departure" }, `${host.displayName(identity)} left the call`);
    departures.append(line);
    const timer = setTimeout(() => {
      departureTimers.delete(timer);
      line.remove();
    }, DEPARTURE_MS);
    departureTimers.add(timer);
  };
  disposers.push(() => departureTimers.forEach((timer) => clearTimeout(timer)));
  const windows = new PictureWindows(() => redraw());
  const tiles = new Tiles(room, {
    name: (identity) => host.displayName(identity),
    pictureActions: (place) => windows.actions(place, `${host.displayName(place.identity)} · ${host.roomName}`),
    shownOutside: (key) => windows.shownOutside(key),
    volume: (identity, kind) => participantVolume(identity, kind),
    setVolume: (identity, kind, change) => {
      keepParticipantVolume(identity, kind, change);
      applyVolumes();
      redraw();
    },
    left: departed,
  });
  const microphone = button("Microphone", () => host.voice.toggleMicrophone(), { class: "zorv-button zorv-call-microphone", "data-zorv-call-button": "microphone" });
  const camera = button("Camera", () => void toggleCamera(), { class: "zorv-button", "data-zorv-call-button": "camera" });
  const share = button("Share", () => void toggleShare(), { class: "zorv-button", "data-zorv-call-button": "share" });
  const settingsButton = button("Settings", () => void openSettings({ changed: settingsChanged, stats: () => room.stats() }), { class: "zorv-button", "data-zorv-call-button": "settings" });
  const fill = button(FILL.label, () => void placement.fill(!placement.filling), { class: "zorv-button", "data-zorv-call-button": "fill", title: FILL.title });
  const own = button("Own window", () => void placement.popOut(), { class: "zorv-button", "data-zorv-call-button": "window" });
  const leave = button("Leave", () => void end(), { class: "zorv-button zorv-danger", "data-zorv-call-button": "leave" });
  const controls = el("div", { class: "zorv-call-controls" }, microphone, camera, share, settingsButton, fill, own, leave);
  const view = el("section", { class: "zorv-call", "data-zorv-call-room": roomName }, banner, status, error, departures, tiles.element, controls);
  const placement = new CallPlacement(host, view, () => redraw());
  view.prepend(placement.bar);
  root.replaceChildren(view);

  function redraw(): void {
    tiles.update();
    windows.notes(tiles.element, (place) => tiles.tileOf(place));
    const me = room.local();
    const voice = host.voice.state();
    microphone.textContent = voice.muted ? "Unmute" : "Mute";
    microphone.setAttribute("aria-pressed", String(!voice.muted));
    camera.textContent = cameraOn() ? "Stop camera" : "Camera";
    share.textContent = me?.publications.has("screen_share") ? "Stop sharing" : "Share";
    // What a click does now.
    const next = placement.filling ? UNFILL : FILL;
    fill.textContent = next.label;
    fill.title = next.title;
    fill.setAttribute("aria-pressed", String(placement.filling));
    banner.hidden = !room.reconnecting;
  }

  // The microphone is open when the person is not muted; in push-to-talk only while the key is held.
  let microphoneWanted: boolean | null = null;
  const applyMicrophone = async () => {
    if (!room.localIdentity) return;
    const voice = host.voice.state();
    const want = !voice.muted && (!settings.pushToTalk || talking);
    if (want === microphoneWanted) return;
    microphoneWanted = want;
    try {
      await room.setMicrophone(want, microphoneOptions(settings));
    } catch (failure) {
      microphoneWanted = null;
      showError(deviceErrorText("microphone", failure));
    }
  };
  // Each other participant's voice and shared sound play at the volume kept for them, nothing
  // while muted for this person or while deafened. Told to the program once per participant and
  // then on every change (it keeps them for sound that starts later).
  let deafened = false;
  const sentVolumes = new Map<string, number>();
  const applyVolumes = () => {
    if (!room.localIdentity) return;
    for (const p of room.participants.values()) {
      if (p.local) continue;
      // One whose membership ended is not heard, whatever the media server still sends of them.
      const muted = deafened || !room.present(p) || participantVolume(p.identity, "voice").muted;
      for (const kind of ["voice", "share"] as SoundKind[]) {
        const volume = muted ? 0 : participantVolume(p.identity, kind).volume;
        const key = `${kind}\u0000${p.identity}`;
        if (sentVolumes.get(key) === volume) continue;
        sentVolumes.set(key, volume);
        void room.setVolume(p.identity, volume, kind === "voice" ? "microphone" : "screen_share_audio");
      }
    }
  };
  const applyDeafened = () => {
    const voice = host.voice.state();
    if (voice.deafened === deafened) return;
    deafened = voice.deafened;
    applyVolumes();
  };

  async function toggleCamera(): Promise<void> {
    try {
      await room.setCamera(!cameraOn(), settings.camera);
    } catch (failure) {
      showError(deviceErrorText("camera", failure));
    }
    redraw();
  }

  async function toggleShare(): Promise<void> {
    if (room.local()?.publications.has("screen_share")) {
      try {
        await room.setScreenShare(false, null);
      } catch (failure) {
        showError(deviceErrorText("share", failure));
      }
      return;
    }
    const picked = await pickShare(settings.screenShare.audio, view.ownerDocument, (on) => placement.cover(on));
    if (!picked) return;
    const s = settings.screenShare;
    try {
      await room.changeScreenShare({
        framerate: s.framerate,
        height: s.height,
        bitrate: shareBitrate(s.height, s.framerate, s.quality),
        codec: shareCodec(settings),
        audio: picked.audio,
        sourceKind: picked.source.kind,
        sourceId: picked.source.id,
        tradeOff: s.tradeOff,
      });
    } catch (failure) {
      showError(deviceErrorText("share", failure));
    }
  }

  function settingsChanged(name: string, next: CallSettings): void {
    const before = settings;
    settings = next;
    if (!room.localIdentity) return;
    if (name === "speakers") void room.setSpeakers(next.speakers);
    else if (name === "input-volume") void room.setInputVolume(next.inputVolume);
    else if (name === "camera" && cameraOn())
      void room.setCamera(false).then(() => room.setCamera(true, next.camera)).catch((failure) => showError(deviceErrorText("camera", failure)));
    else if (["microphone", "noise-suppression", "auto-gain-control", "voice-bitrate"].includes(name) && microphoneWanted)
      void room.switchMicrophone(microphoneOptions(next)).catch((failure) => showError(deviceErrorText("microphone", failure)));
    else if (name === "push-to-talk" || name === "push-to-talk-key") {
      if (before.pushToTalk !== next.pushToTalk) talking = false;
      host.talkKeyChanged?.();
      void applyMicrophone();
    }
  }

  const talk = (pressed: boolean) => {
    if (!settings.pushToTalk || talking === pressed) return;
    talking = pressed;
    void applyMicrophone();
  };
  const keyDown = (event: KeyboardEvent) => {
    if (event.code === settings.pushToTalkKey && !event.repeat && !(event.target instanceof HTMLInputElement)) talk(true);
  };
  const keyUp = (event: KeyboardEvent) => {
    if (event.code === settings.pushToTalkKey) talk(false);
  };
  const released = () => talk(false);
  window.addEventListener("keydown", keyDown);
  window.addEventListener("keyup", keyUp);
  window.addEventListener("blur", released);
  document.addEventListener("visibilitychange", released);
  disposers.push(() => {
    window.removeEventListener("keydown", keyDown);
    window.removeEventListener("keyup", keyUp);
    window.removeEventListener("blur", released);
    document.removeEventListener("visibilitychange", released);
  });
  disposers.push(host.onRequest((request) => {
    if (request === "pick-share") {
      if (!room.local()?.publications.has("screen_share")) void toggleShare();
    } else if (request === "stop-share") {
      if (room.local()?.publications.has("screen_share")) void toggleShare();
    } else talk(request === "talk-down");
  }));

  disposers.push(room.on((event) => {
    if (event.kind === "disconnected") return void end(false);
    if (event.kind === "picture_closed") windows.closed(event.key);
    if (event.kind === "changed") {
      host.voice.setSharing(room.local()?.publications.has("screen_share") ?? false);
      applyVolumes();
    }
    redraw();
  }));

  async function end(disconnect = true): Promise<void> {
    if (ended) return;
    ended = true;
    for (const dispose of disposers.splice(0)) dispose();
    await windows.closeAll();
    placement.dispose();
    tiles.dispose();
    if (disconnect) await room.disconnect();
    await host.left();
    status.textContent = "You left the call.";
    status.hidden = false;
    view.replaceChildren(status);
    host.ended();
  }

  // Nothing of the call can be used: the page says why and offers only to close it.
  const failed = (failure: unknown) => {
    tiles.dispose();
    status.textContent = `Could not join the call: ${errorText(failure)}`;
    status.classList.replace("zorv-muted", "zorv-call-failed");
    status.setAttribute("role", "alert");
    status.hidden = false;
    leave.textContent = "Close";
    controls.replaceChildren(leave);
    view.replaceChildren(placement.bar, status, controls);
  };

  void (async () => {
    let identity: string;
    try {
      const { url, token } = await host.credentials();
      if (ended) return;
      identity = await room.connect(url, token);
    } catch (failure) {
      return failed(failure);
    }
    if (ended) return void room.disconnect();
    status.hidden = true;
    // Only now, with the media server's answer, does the room learn that we are in the call;
    // when it will not have us (the membership refused), we leave the media server again.
    try {
      await host.joined(identity);
    } catch (failure) {
      await room.disconnect();
      if (!ended) failed(failure);
      return;
    }
    if (ended) return;
    disposers.push(host.voice.subscribe(() => {
      void applyMicrophone();
      applyDeafened();
      redraw();
    }));
    disposers.push(host.onKey((who, index, key) => void room.setKey(who, index, key).catch((failure) => console.warn(errorText(failure)))));
    await applyMicrophone();
    redraw();
  })();

  return { leave: () => end() };
}
