/*
 * Converts track kinds, sources and audio features between the protocol's enums and the room's
 * own, and names them as text. Unlisted numbers fall back or are dropped, but a data track is
 * refused with an error.
 */
#include "room/track/track_types.h"

namespace livekit::room::track {

std::string_view enum_name(TrackKind kind) { return kind == TrackKind::Video ? "Video" : "Audio"; }

std::string_view enum_name(TrackSource source) {
  switch (source) {
    case TrackSource::Unknown: return "Unknown";
    case TrackSource::Camera: return "Camera";
    case TrackSource::Microphone: return "Microphone";
    case TrackSource::ScreenShare: return "ScreenShare";
    case TrackSource::ScreenShareAudio: return "ScreenShareAudio";
  }
  // Reached only by a value outside the listed enumerators.
  return "Unknown";
}

std::expected<TrackKind, std::string> track_kind_from_proto(livekit_protocol::TrackType type) {
  // 1 is video and 2 is refused; any other number, 0 included, counts as audio.
  switch (static_cast<int32_t>(type)) {
    case 1: return TrackKind::Video;
    case 2: return std::unexpected(std::string(kDataTrackRefused));
    default: return TrackKind::Audio;
  }
}

TrackSource track_source_from_proto(livekit_protocol::TrackSource source) {
  const auto v = static_cast<int32_t>(source);
  // The cast relies on both enums numbering 0 to 4 alike; 5 or -1 gives Unknown.
  return v >= 0 && v <= 4 ? static_cast<TrackSource>(v) : TrackSource::Unknown;
}

livekit_protocol::TrackSource track_source_to_proto(TrackSource source) {
  return static_cast<livekit_protocol::TrackSource>(static_cast<int32_t>(source));
}

std::vector<livekit_protocol::AudioTrackFeature> audio_features_from_proto(
    const std::vector<livekit_protocol::AudioTrackFeature>& features) {
  std::vector<livekit_protocol::AudioTrackFeature> out;
  for (auto f : features) {
    const auto v = static_cast<int32_t>(f);
    // Keeps order and duplicates: 0, 7, 6 becomes 0, 6.
    if (v >= 0 && v <= 6) out.push_back(f);
  }
  return out;
}

// Makes the same checks as apply_info, in the same order, without changing a track.
std::expected<void, std::string> check_track_info(const livekit_protocol::TrackInfo& info) {
  if (auto kind = track_kind_from_proto(info.type); !kind) return std::unexpected(kind.error());
  if (!TrackSid::valid(info.sid)) return std::unexpected("invalid track sid: " + info.sid);
  return {};
}

}  // namespace livekit::room::track
