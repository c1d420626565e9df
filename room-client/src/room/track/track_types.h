#pragma once
// The small values that name a track: its sid, kind and source, stored as single bytes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/livekit_protocol.h"

namespace livekit::room::track {

// The server's id of a track; always begins with "TR_".
struct TrackSid {
  std::string value;
  static bool valid(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == "TR_"; }
  // "TrackSid(\"TR_x\")"
  std::string debug() const { return "TrackSid(\"" + value + "\")"; }
  const std::string& str() const { return value; }
  bool operator==(const TrackSid&) const = default;
  auto operator<=>(const TrackSid&) const = default;
};

// The placeholder sid of a local track before the server has confirmed it.
inline constexpr std::string_view kUnknownTrackSid = "TR_unknown";

enum class TrackKind : uint8_t { Audio = 0, Video = 1 };
enum class TrackSource : uint8_t { Unknown = 0, Camera = 1, Microphone = 2, ScreenShare = 3, ScreenShareAudio = 4 };

std::string_view enum_name(TrackKind kind);
std::string_view enum_name(TrackSource source);

inline constexpr std::string_view kDataTrackRefused = "data tracks are not implemented yet";

// Audio for 0 and every unknown value, Video for 1; a data track (2) is refused.
std::expected<TrackKind, std::string> track_kind_from_proto(livekit_protocol::TrackType type);
// Values above 4 (and negative ones) become Unknown.
TrackSource track_source_from_proto(livekit_protocol::TrackSource source);
livekit_protocol::TrackSource track_source_to_proto(TrackSource source);
// Known features in their order; unknown values are left out.
std::vector<livekit_protocol::AudioTrackFeature> audio_features_from_proto(
    const std::vector<livekit_protocol::AudioTrackFeature>& features);
// The sid and type checks every track record of the server must pass.
std::expected<void, std::string> check_track_info(const livekit_protocol::TrackInfo& info);

}  // namespace livekit::room::track

template <>
struct std::hash<livekit::room::track::TrackSid> {
  size_t operator()(const livekit::room::track::TrackSid& sid) const noexcept { return std::hash<std::string>{}(sid.value); }
};
