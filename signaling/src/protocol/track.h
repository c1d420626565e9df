/*
 * Defines plain value records for tracks, their codecs and their video layers, with the
 * enumerations they use. Larger records own their parts by value: TrackInfo holds a list of
 * SimulcastCodecInfo, which in turn holds a list of VideoLayer. Defaults are zero, empty or the
 * enumerator with value 0, so a field that was never set looks the same as one set to that value.
 */
#pragma once
// Track, codec and layer records, and the enumerations shared by the other records.
#include "protocol/types.h"

namespace livekit_protocol {

// Audio is value 0, so a default track record counts as audio.
enum class TrackType : std::int32_t { Audio = 0, Video = 1, Data = 2 };
enum class TrackSource : std::int32_t { Unknown = 0, Camera = 1, Microphone = 2, ScreenShare = 3, ScreenShareAudio = 4 };
// The values do not rank the qualities: Off is 3, above High at 2, so a plain numeric comparison
// misleads.
enum class VideoQuality : std::int32_t { Low = 0, Medium = 1, High = 2, Off = 3 };
enum class AudioTrackFeature : std::int32_t {
  TfStereo = 0,
  TfNoDtx = 1,
  TfAutoGainControl = 2,
  TfEchoCancellation = 3,
  TfNoiseSuppression = 4,
  TfEnhancedNoiseCancellation = 5,
  TfPreconnectBuffer = 6,
};
enum class BackupCodecPolicy : std::int32_t { PreferRegression = 0, Simulcast = 1, Regression = 2 };
enum class PacketTrailerFeature : std::int32_t { PtfUserTimestamp = 0, PtfFrameId = 1, PtfUserData = 2 };

// Only a scope for its enumeration, as on the wire.
struct Encryption {
  enum class Type : std::int32_t { None = 0, Gcm = 1, Custom = 2 };
};

// One overload per enumeration lets generic code call enum_name on a field whatever its
// enumeration type is.
std::string_view enum_name(TrackType v);
std::string_view enum_name(TrackSource v);
std::string_view enum_name(VideoQuality v);
std::string_view enum_name(AudioTrackFeature v);
std::string_view enum_name(BackupCodecPolicy v);
std::string_view enum_name(PacketTrailerFeature v);
std::string_view enum_name(Encryption::Type v);

struct VideoLayer {
  enum class Mode : std::int32_t {
    Unused = 0,
    OneSpatialLayerPerStream = 1,
    MultipleSpatialLayersPerStream = 2,
    OneSpatialLayerPerStreamIncompleteRtcpSr = 3,
  };
  // Defaults to Low, which cannot be told from a quality that was left out.
  VideoQuality quality{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t ssrc = 0;
  std::int32_t spatial_layer = 0;
  std::string rid{};
  std::uint32_t repair_ssrc = 0;
  ZORV_PROTO_RECORD(VideoLayer);
};
// Declared after the struct because the nested Mode must be complete in scope before it can be
// named here.
std::string_view enum_name(VideoLayer::Mode v);

struct Codec {
  std::string mime{};
  std::string fmtp_line{};
  ZORV_PROTO_RECORD(Codec);
};

struct TimedVersion {
  std::int64_t unix_micro = 0;
  std::int32_t ticks = 0;
  ZORV_PROTO_RECORD(TimedVersion);
};

// Has mime_type, mid and sdp_cid, which the SimulcastCodec in an AddTrackRequest lacks; that one
// names its codec in a field called codec.
struct SimulcastCodecInfo {
  std::string mime_type{};
  std::string mid{};
  std::string cid{};
  std::vector<VideoLayer> layers{};
  VideoLayer::Mode video_layer_mode{};
  std::string sdp_cid{};
  ZORV_PROTO_RECORD(SimulcastCodecInfo);
};

// Fields stand in the order of their wire numbers, 1 to 21, matching the describe block in the
// .cpp.
struct TrackInfo {
  std::string sid{};
  TrackType type{};
  std::string name{};
  bool muted = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool simulcast = false;
  bool disable_dtx = false;
  TrackSource source{};
  std::vector<VideoLayer> layers{};
  std::string mime_type{};
  std::string mid{};
  std::vector<SimulcastCodecInfo> codecs{};
  bool stereo = false;
  bool disable_red = false;
  Encryption::Type encryption{};
  std::string stream{};
  // Optional, so a missing version differs from a present one with both counters at 0.
  std::optional<TimedVersion> version{};
  std::vector<AudioTrackFeature> audio_features{};
  BackupCodecPolicy backup_codec_policy{};
  std::vector<PacketTrailerFeature> packet_trailer_features{};
  ZORV_PROTO_RECORD(TrackInfo);
};

struct SimulcastCodec {
  std::string codec{};
  std::string cid{};
  std::vector<VideoLayer> layers{};
  VideoLayer::Mode video_layer_mode{};
  ZORV_PROTO_RECORD(SimulcastCodec);
};

// Shares many fields with TrackInfo, but their order and wire numbers differ, so the two tables
// cannot be swapped.
struct AddTrackRequest {
  std::string cid{};
  std::string name{};
  TrackType type{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool muted = false;
  bool disable_dtx = false;
  TrackSource source{};
  std::vector<VideoLayer> layers{};
  std::vector<SimulcastCodec> simulcast_codecs{};
  std::string sid{};
  bool stereo = false;
  bool disable_red = false;
  Encryption::Type encryption{};
  std::string stream{};
  BackupCodecPolicy backup_codec_policy{};
  std::vector<AudioTrackFeature> audio_features{};
  std::vector<PacketTrailerFeature> packet_trailer_features{};
  ZORV_PROTO_RECORD(AddTrackRequest);
};

// An empty features list is a valid value of this record and carries no sign of whether it was
// set.
struct UpdateLocalAudioTrack {
  std::string track_sid{};
  std::vector<AudioTrackFeature> features{};
  ZORV_PROTO_RECORD(UpdateLocalAudioTrack);
};

struct UpdateLocalVideoTrack {
  std::string track_sid{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ZORV_PROTO_RECORD(UpdateLocalVideoTrack);
};

}  // namespace livekit_protocol
