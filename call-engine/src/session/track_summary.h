#pragma once
// The summary of one video track's WebRTC statistics that the statistics command shows: for a
// track we send, the best layer's figures with the sums over all layers; for one we receive, its
// stream's figures. Touches nothing shared, logs nothing.
//
// Threads: pure; any thread. Cancellation: nothing awaits. Errors: none; a missing member reads as 0.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "room/track/track_stats.h"

namespace zorv_call::session {

using livekit::room::track::StatsRecord;

// Why the own shared screen does not go as H.265 although it could.
struct HevcHold {
  enum class By : uint8_t { Stalled, Encoder, Nobody, Readers };
  By by = By::Nobody;
  std::vector<std::string> who;  // Readers: who has not said it reads H.265
  bool operator==(const HevcHold&) const = default;
};

struct TrackCounters {
  uint64_t packets = 0;
  int64_t packets_lost = 0;
  std::optional<int64_t> remote_lost;
  std::optional<double> jitter_ms;
  uint64_t frames = 0;
  uint64_t frames_dropped = 0;
  uint64_t key_frames = 0;
  uint64_t nacks = 0;
  uint64_t plis = 0;
  uint64_t firs = 0;
  uint64_t freezes = 0;
  double freeze_seconds = 0;
  uint64_t retransmitted = 0;
  double buffer_seconds = 0;
  uint64_t buffer_emitted = 0;
  std::map<std::string, double> limited_seconds;
  std::optional<bool> hardware;  // true or unknown, never false
};

// One entry of the statistics command's "videos", fields in the order of their keys.
struct VideoSendStats {
  std::optional<std::string> identity;  // none: our own track
  std::string source;
  std::optional<std::string> codec;
  std::string implementation;
  uint32_t width = 0;
  uint32_t height = 0;
  double framerate = 0;
  uint64_t bytes = 0;
  std::optional<double> target_bitrate;
  std::optional<std::string> limitation;
  std::optional<double> encode_ms;
  std::optional<double> buffer_ms;
  std::optional<std::string> capture_size;  // "1280×720"
  std::optional<double> estimate;
  std::optional<HevcHold> hevc_held;          // the statistics command's to fill
  std::optional<uint32_t> target_framerate;   // the statistics command's to fill
  std::optional<uint32_t> captured_framerate;
  TrackCounters counters;
};

// The codec name of a report: the piece of its codec's mimeType between the first slash and
// the next one ("video/VP8" -> "VP8"); none without that codec report or without a slash.
std::optional<std::string> codec_name(const std::vector<StatsRecord>& records, const std::string& codec_id);

// None when the report holds neither a sent nor a received video stream.
std::optional<VideoSendStats> summarize_track_stats(std::vector<StatsRecord> records,
                                                    std::optional<std::string> identity, std::string source);

}  // namespace zorv_call::session
