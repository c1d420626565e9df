// The voice state of the main page: the open call (the call page's frame stands for it) and the
// wish to be muted before joining. Other programs read and steer it through the ipc answers.
export interface VoiceState {
  inCall: boolean;
  muted: boolean;
  deafened: boolean;
  sharing: boolean;
  roomId?: string;
  roomName?: string;
}

export interface CallOpener {
  // Shows the call of a room; false when the room is not known here.
  open(roomId: string): boolean;
  close(): void;
  pickShare(): void;
  stopShare?(): void;
}

const MUTE_PREFERENCE_KEY = "zorv-call-muted-on-join";

export class Voice {
  private call: { roomId: string; roomName: string; muted: boolean; deafened: boolean; sharing: boolean } | null = null;
  private mutedPreference: boolean;
  private readonly listeners = new Set<() => void>();
  opener: CallOpener | null = null;

  constructor(private readonly storage: Storage = localStorage) {
    this.mutedPreference = storage.getItem(MUTE_PREFERENCE_KEY) === "true";
  }

  state(): VoiceState {
    if (!this.call) return { inCall: false, muted: this.mutedPreference, deafened: false, sharing: false };
    const { roomId, roomName, muted, deafened, sharing } = this.call;
    return { inCall: true, muted, deafened, sharing, roomId, roomName };
  }

  // The state a stopped client reports.
  idle(): VoiceState {
    return { inCall: false, muted: this.mutedPreference, deafened: false, sharing: false };
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of this.listeners) listener();
  }

  joined(roomId: string, roomName: string): void {
    this.call = { roomId, roomName, muted: this.mutedPreference, deafened: false, sharing: false };
    this.changed();
  }

  left(): void {
    this.call = null;
    this.changed();
  }

  toggleMicrophone(): void {
    if (this.call) {
      this.call.muted = !this.call.muted;
      if (!this.call.muted) this.call.deafened = false;
    } else {
      this.mutedPreference = !this.mutedPreference;
      this.storage.setItem(MUTE_PREFERENCE_KEY, String(this.mutedPreference));
      playToggleSound(this.mutedPreference);
    }
    this.changed();
  }

  toggleDeafened(): void {
    if (!this.call) return;
    this.call.deafened = !this.call.deafened;
    if (this.call.deafened) this.call.muted = true;
    this.changed();
  }

  join(roomId: string): void {
    this.opener?.open(roomId);
  }

  leave(): void {
    this.opener?.close();
  }

  startSharing(): void {
    this.opener?.pickShare();
  }

  // The call page reports whether the own screen is shared.
  setSharing(on: boolean): void {
    if (!this.call || this.call.sharing === on) return;
    this.call.sharing = on;
    this.changed();
  }

  stopSharing(): void {
    this.opener?.stopShare?.();
  }
}

// A short falling tone for muting, a rising one for unmuting.
function playToggleSound(muted: boolean): void {
  try {
    const audio = new AudioContext();
    const tone = audio.createOscillator();
    const gain = audio.createGain();
    tone.frequency.setValueAtTime(muted ? 660 : 440, audio.currentTime);
    tone.frequency.linearRampToValueAtTime(muted ? 440 : 660, audio.currentTime + 0.12);
    gain.gain.setValueAtTime(0.08, audio.currentTime);
    gain.gain.linearRampToValueAtTime(0, audio.currentTime + 0.15);
    tone.connect(gain).connect(audio.destination);
    tone.start();
    tone.stop(audio.currentTime + 0.15);
    tone.onended = () => void audio.close();
  } catch {
    // No sound output: the state still changes.
  }
}
