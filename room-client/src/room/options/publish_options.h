#pragma once
// The options a local track is published with, and the encoding limits and size presets of video.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "room/track/track_types.h"

namespace livekit::room {

struct VideoEncoding {
  uint64_t max_bitrate = 0;  // bit/s
  double max_framerate = 0;
  bool operator==(const VideoEncoding&) const = default;
};

struct VideoPreset {
  VideoEncoding encoding;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const VideoPreset&) const = default;
};

struct AudioEncoding {
  uint64_t max_bitrate = 48000;
};

enum class VideoCodec : uint8_t { VP8 = 0, H264 = 1, VP9 = 2, AV1 = 3, H265 = 4 };
enum class DegradationPreference : uint8_t {
  MaintainFramerateAndResolution = 0,
  MaintainFramerate = 1,
  MaintainResolution = 2,
  Balanced = 3,
};
enum class VideoEncoderBackend : uint8_t {
  Auto = 0, Software = 1, Hardware = 2, Nvenc = 3, Vaapi = 4, VideoToolbox = 5, PreEncoded = 6,
};

// "vp8", "h264", ... as requests and dynacast name the codec.
std::string_view wire_name(VideoCodec codec);
// "VP8", "H264", ... as log lines show it.
std::string_view enum_name(VideoCodec codec);
std::string_view enum_name(DegradationPreference preference);

struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;
  std::optional<AudioEncoding> audio_encoding;
  std::string stream;
  std::optional<std::vector<VideoPreset>> simulcast_layers;
  std::optional<std::string> scalability_mode;
  bool dtx = true;
  bool red = true;
  bool stereo = false;
  bool simulcast = true;
  bool preconnect_buffer = false;
  bool packet_trailer_user_timestamp = false;
  bool packet_trailer_frame_id = false;
  bool packet_trailer_user_data = false;
  VideoCodec video_codec = VideoCodec::VP8;
  track::TrackSource source = track::TrackSource::Unknown;
  std::optional<DegradationPreference> degradation_preference;
  VideoEncoderBackend video_encoder_backend = VideoEncoderBackend::Auto;
};

// The bit rate an audio track is sent with when the options give none.
inline constexpr uint64_t kDefaultAudioBitrate = 48000;

}  // namespace livekit::room
