// The call's settings, kept in localStorage as "zorv-call-<name>" (JSON values), with their
// defaults, and the numbers a screen share goes out with.
export type ShareQuality = "standard" | "high" | "maximum";
export type TradeOff = "auto" | "sharp" | "smooth";

export interface ShareSettings {
  height: 720 | 1080 | 1440;
  framerate: 15 | 30 | 60;
  quality: ShareQuality;
  audio: boolean;
  tradeOff: TradeOff;
}

export interface CallSettings {
  noiseSuppression: boolean;
  autoGainControl: boolean;
  voiceBitrate: 32000 | 48000 | 64000 | 96000;
  inputVolume: number;
  pushToTalk: boolean;
  pushToTalkKey: string;
  videoCodec: "vp9" | "h264" | "vp8" | "auto";
  screenShare: ShareSettings;
  nativeCalls: boolean;
  microphone: string | null;
  camera: string | null;
  speakers: string | null;
}

export const VOICE_BITRATES = [32000, 48000, 64000, 96000] as const;

// What the camera goes out with: 30 frames a second of 720 lines at 1.7 Mbit/s, as VP8.
export const CAMERA = { framerate: 30, height: 720, bitrate: 1_700_000, codec: "vp8" } as const;
// A share for which the capture or publish settings name nothing usable: 15 frames a second of
// 1080 lines at 3 Mbit/s, as VP8, without sound, the encoder choosing what to keep.
export const SHARE_FALLBACK = { framerate: 15, height: 1080, bitrate: 3_000_000, codec: "vp8", audio: false, tradeOff: "auto" } as const;
const SHARE_DEFAULTS: ShareSettings = { height: 1080, framerate: 30, quality: "standard", audio: true, tradeOff: "auto" };

function read(storage: Pick<Storage, "getItem">, name: string): unknown {
  try {
    const text = storage.getItem(`zorv-call-${name}`);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

const oneOf = <T>(value: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(value as T) ? (value as T) : fallback);
const flag = (value: unknown, fallback: boolean) => (typeof value === "boolean" ? value : fallback);
const textOrNull = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);

export function readCallSettings(storage: Pick<Storage, "getItem"> = localStorage): CallSettings {
  const share = read(storage, "screen-share");
  const s = (share && typeof share === "object" ? share : {}) as Record<string, unknown>;
  const volume = read(storage, "input-volume");
  return {
    noiseSuppression: flag(read(storage, "noise-suppression"), true),
    autoGainControl: flag(read(storage, "auto-gain-control"), true),
    voiceBitrate: oneOf(read(storage, "voice-bitrate"), VOICE_BITRATES, 64000),
    inputVolume: typeof volume === "number" && volume >= 0 && volume <= 2 ? volume : 1,
    pushToTalk: flag(read(storage, "push-to-talk"), false),
    pushToTalkKey: textOrNull(read(storage, "push-to-talk-key")) ?? "Backquote",
    videoCodec: oneOf(read(storage, "video-codec"), ["vp9", "h264", "vp8"] as const, "auto"),
    screenShare: {
      height: oneOf(s.height, [720, 1080, 1440] as const, SHARE_DEFAULTS.height),
      framerate: oneOf(s.framerate, [15, 30, 60] as const, SHARE_DEFAULTS.framerate),
      quality: oneOf(s.quality, ["standard", "high", "maximum"] as const, SHARE_DEFAULTS.quality),
      audio: flag(s.audio, SHARE_DEFAULTS.audio),
      tradeOff: oneOf(s.tradeOff, ["auto", "sharp", "smooth"] as const, SHARE_DEFAULTS.tradeOff),
    },
    // No browser call client is built into this program: the native engine is the default.
    nativeCalls: flag(read(storage, "native-calls"), true),
    microphone: textOrNull(read(storage, "microphone")),
    camera: textOrNull(read(storage, "camera")),
    speakers: textOrNull(read(storage, "speakers")),
  };
}

export function writeCallSetting(name: string, value: unknown, storage: Pick<Storage, "setItem"> = localStorage): void {
  storage.setItem(`zorv-call-${name}`, JSON.stringify(value));
}

// A participant's volume (0..2) and mute for this person, of the voice or of a shared screen's
// sound, kept by identity.
export type SoundKind = "voice" | "share";
export interface KeptVolume {
  volume: number;
  muted: boolean;
}
const volumeName = (identity: string, kind: SoundKind) => (kind === "voice" ? `volume-${identity}` : `share-volume-${identity}`);

export function participantVolume(identity: string, kind: SoundKind = "voice", storage: Pick<Storage, "getItem"> = localStorage): KeptVolume {
  const kept = read(storage, volumeName(identity, kind)) as { volume?: unknown; muted?: unknown } | undefined;
  const volume = typeof kept?.volume === "number" && kept.volume >= 0 && kept.volume <= 2 ? kept.volume : 1;
  return { volume, muted: kept?.muted === true };
}

export function keepParticipantVolume(identity: string, kind: SoundKind, change: Partial<KeptVolume>, storage: Storage = localStorage): KeptVolume {
  const next = { ...participantVolume(identity, kind, storage), ...change };
  next.volume = Math.max(0, Math.min(2, Number.isFinite(next.volume) ? next.volume : 1));
  writeCallSetting(volumeName(identity, kind), next, storage);
  return next;
}

const QUALITY_FACTOR: Record<ShareQuality, number> = { standard: 1, high: 1.6, maximum: 2.5 };
const SHARE_BITRATE_CAP = 25_000_000;
const SHARE_BITRATE_STEP = 100_000;

// The bitrate a share of this height and frame rate goes out with: pixels per frame (16:9) scaled
// by frame rate^0.75, rounded to 100 kbit/s, at most 25 Mbit/s.
export function shareBitrate(height: number, framerate: number, quality: ShareQuality): number {
  const raw = ((height * ((height * 16) / 9)) / 1_000_000) * 100_000 * framerate ** 0.75 * 2.3 * QUALITY_FACTOR[quality];
  const rounded = Math.round(raw / SHARE_BITRATE_STEP) * SHARE_BITRATE_STEP;
  if (!Number.isFinite(rounded) || rounded <= 0) return SHARE_FALLBACK.bitrate;
  return Math.min(rounded, SHARE_BITRATE_CAP);
}

// A share's numbers from what the capture or publish settings name: finite and at least 1
// (rounded), else 15 frames, 1080 lines and 3 Mbit/s.
export function shareNumbers(given: { framerate?: number; height?: number; bitrate?: number }): { framerate: number; height: number; bitrate: number } {
  const pick = (value: number | undefined, fallback: number) => (typeof value === "number" && Number.isFinite(value) && value >= 1 ? Math.round(value) : fallback);
  return { framerate: pick(given.framerate, SHARE_FALLBACK.framerate), height: pick(given.height, SHARE_FALLBACK.height), bitrate: pick(given.bitrate, SHARE_FALLBACK.bitrate) };
}

// In native calls "auto" goes out as H.264.
export function shareCodec(settings: CallSettings): string {
  return settings.videoCodec === "auto" ? "h264" : settings.videoCodec;
}
