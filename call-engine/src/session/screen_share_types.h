#pragma once
// What the own shared screen is made of: the settings it was asked with, the capture's parts that
// the codec switch, the watcher and a change in place reach, and what ends the capture and its
// sound when the session lets them go.
//
// Threads: plain records; the share slot holds them under its lock (lock order: guarded.h); the
// flags inside are atomics shared with the capture threads.
// Cancellation: nothing awaits. Errors: none.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "livekit_ffi/video_track_source.h"
#include "room/options/publish_options.h"
#include "video/share_state.h"

namespace zorv_call::session {

using video::Flag;

// What is shared: a screen or a window by the id the share sources list, or nothing chosen (the
// capture picks).
struct ShareTarget {
  enum class Kind : uint8_t { Screen = 0, Window = 1, Nothing = 2 };
  Kind kind = Kind::Nothing;
  uint64_t id = 0;
  bool operator==(const ShareTarget&) const = default;
};

struct ShareSettings {
  ShareTarget target;
  uint64_t bitrate = 0;
  uint32_t frame_rate = 0;
  uint32_t height = 0;
  livekit::room::VideoCodec codec = livekit::room::VideoCodec::VP8;
  bool h264_requested = false;
  bool try_hevc = false;
  bool not_sharp = true;
  bool not_smooth = true;
  bool sound = false;
};

// Runs `on_release` once, when the last owner lets go: the stop of a capture.
std::shared_ptr<void> on_release(std::function<void()> on_release);

// The capture side of the running share, kept in its record. Replaced as a whole by a change in
// place (the published track stays).
struct ShareParts {
  ShareSettings settings;
  bool pre_encoded = false;
  std::shared_ptr<livekit_ffi::VideoTrackSource> source;
  Flag hevc, hevc_failing, taken;
  // The share generation of the capture that runs now: an end-of-share task of an older capture
  // finds another one here and leaves the share alone.
  uint64_t generation = 0;
  // Ends the loopback capture of the sound (and so its pump) when released.
  std::shared_ptr<void> sound_stop;
};

// A share's sound as its start leaves it: the published "screen_share_audio" track and what ends
// its loopback capture when released.
struct ShareSound {
  std::string sid;
  std::shared_ptr<void> stop;
};

}  // namespace zorv_call::session
