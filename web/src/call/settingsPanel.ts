// The call's settings: devices, voice processing, voice bitrate, input volume with the
// microphone's meter, push-to-talk and its key, the video codec and the share quality, and the
// connection's statistics while the panel is open.
import { button, el } from "../client/dom";
import { audioDevices, cameras, microphoneLevel } from "./nativeRoom";
import { readCallSettings, writeCallSetting, VOICE_BITRATES, type CallSettings } from "./settings";

export interface SettingsHooks {
  changed(name: string, settings: CallSettings): void;
  stats(): Promise<Record<string, unknown> | null>;
}

function select(label: string, options: [string, string][], value: string, onChange: (value: string) => void, name: string): HTMLElement {
  const input = el("select", { "data-setting": name });
  for (const [v, text] of options) input.append(el("option", { value: v, selected: v === value }, text));
  input.addEventListener("change", () => onChange(input.value));
  return el("label", { class: "zorv-field" }, label, input);
}

function check(label: string, value: boolean, onChange: (value: boolean) => void, name: string): HTMLElement {
  const input = el("input", { type: "checkbox", checked: value, "data-setting": name });
  input.addEventListener("change", () => onChange(input.checked));
  return el("label", { class: "zorv-check" }, input, ` ${label}`);
}

const DEFAULT_DEVICE = "";

// A short line of the statistics record; nothing when there is none.
export function statsLine(stats: Record<string, unknown> | null): string {
  if (!stats) return "";
  const parts: string[] = [];
  if (typeof stats.rttMs === "number") parts.push(`round trip ${Math.round(stats.rttMs)} ms`);
  if (typeof stats.protocol === "string" && stats.protocol) parts.push(stats.relayed === true ? `${stats.protocol} (relayed)` : stats.protocol);
  if (typeof stats.sentCodec === "string" && stats.sentCodec) parts.push(`sending ${stats.sentCodec}`);
  const participants = Array.isArray(stats.participants) ? stats.participants : [];
  const videos = Array.isArray(stats.videos) ? stats.videos : [];
  const hearing = participants.some((p) => typeof p?.bytes === "number" && p.bytes > 0);
  const seeing = videos.some((v) => typeof v?.framerate === "number" && v.framerate > 0);
  if (hearing || seeing) parts.push(seeing ? "receiving pictures" : "receiving sound");
  return parts.join(" · ");
}

export async function openSettings(hooks: SettingsHooks): Promise<void> {
  const settings = readCallSettings();
  const [{ inputs, outputs }, cams] = await Promise.all([audioDevices(), cameras()]);
  const devices = (list: string[]): [string, string][] => [[DEFAULT_DEVICE, "Default"], ...list.map((n): [string, string] => [n, n])];
  const set = (name: string, value: unknown) => {
    writeCallSetting(name, value);
    hooks.changed(name, readCallSettings());
  };
  const share = { ...settings.screenShare };
  const setShare = (key: keyof typeof share, value: unknown) => {
    (share as Record<string, unknown>)[key] = value;
    set("screen-share", share);
  };
  const meter = el("meter", { min: 0, max: 1, value: 0, class: "zorv-call-meter", "aria-label": "Microphone level" });
  const volume = el("input", { type: "range", min: 0, max: 2, step: 0.05, value: settings.inputVolume, "data-setting": "input-volume" });
  volume.addEventListener("change", () => set("input-volume", Number(volume.value)));
  const keyButton = button(settings.pushToTalkKey, () => {
    keyButton.textContent = "Press a key…";
    const take = (event: KeyboardEvent) => {
      // The key picked is not also a press of the talk key.
      event.preventDefault();
      event.stopImmediatePropagation();
      window.removeEventListener("keydown", take, true);
      const code = event.key === "Escape" ? settings.pushToTalkKey : event.code;
      keyButton.textContent = code;
      set("push-to-talk-key", code);
    };
    window.addEventListener("keydown", take, true);
  }, { class: "zorv-button zorv-small", "data-setting": "push-to-talk-key" });
  const statsText = el("p", { class: "zorv-muted zorv-call-stats", "aria-live": "polite" });

  const dialog = el("dialog", { class: "zorv-dialog zorv-call-settings", "aria-label": "Call settings" },
    el("h2", { class: "zorv-dialog-title" }, "Call settings"),
    select("Microphone", devices(inputs), settings.microphone ?? DEFAULT_DEVICE, (v) => set("microphone", v || null), "microphone"),
    select("Speakers", devices(outputs), settings.speakers ?? DEFAULT_DEVICE, (v) => set("speakers", v || null), "speakers"),
    select("Camera", devices(cams), settings.camera ?? DEFAULT_DEVICE, (v) => set("camera", v || null), "camera"),
    check("Noise suppression", settings.noiseSuppression, (v) => set("noise-suppression", v), "noise-suppression"),
    check("Automatic gain control", settings.autoGainControl, (v) => set("auto-gain-control", v), "auto-gain-control"),
    select("Voice quality", VOICE_BITRATES.map((b): [string, string] => [String(b), `${b / 1000} kbit/s`]), String(settings.voiceBitrate),
      (v) => set("voice-bitrate", Number(v)), "voice-bitrate"),
    el("label", { class: "zorv-field" }, "Input volume", volume, meter),
    check("Push to talk", settings.pushToTalk, (v) => set("push-to-talk", v), "push-to-talk"),
    el("div", { class: "zorv-field" }, "Key to talk with", keyButton),
    select("Video codec", [["auto", "Automatic"], ["vp9", "VP9"], ["h264", "H.264"], ["vp8", "VP8"]], settings.videoCodec,
      (v) => set("video-codec", v === "auto" ? null : v), "video-codec"),
    select("Share resolution", [["720", "720p"], ["1080", "1080p"], ["1440", "1440p"]], String(share.height), (v) => setShare("height", Number(v)), "share-height"),
    select("Share frame rate", [["15", "15"], ["30", "30"], ["60", "60"]], String(share.framerate), (v) => setShare("framerate", Number(v)), "share-framerate"),
    select("Share quality", [["standard", "Standard"], ["high", "High"], ["maximum", "Maximum"]], share.quality, (v) => setShare("quality", v), "share-quality"),
    select("Share favours", [["auto", "Automatic"], ["sharp", "Sharpness"], ["smooth", "Smoothness"]], share.tradeOff, (v) => setShare("tradeOff", v), "share-trade-off"),
    check("Share sound with the screen", share.audio, (v) => setShare("audio", v), "share-audio"),
    statsText,
    el("div", { class: "zorv-dialog-buttons" }, button("Done", () => dialog.close(), { class: "zorv-button zorv-primary" })));

  let open = true;
  const tick = async () => {
    while (open) {
      meter.value = Math.max(0, Math.min(1, await microphoneLevel()));
      statsText.textContent = statsLine(await hooks.stats());
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  };
  dialog.addEventListener("close", () => {
    open = false;
    dialog.remove();
  });
  document.body.append(dialog);
  dialog.showModal();
  void tick();
}
