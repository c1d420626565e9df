/*
 * Works out what publishing a track asks of the server and of the sender, without sending
 * anything. plan_publish turns the options into the request and the sender's encodings in one
 * result, so that the layers announced and those encoded agree. The other functions order the
 * codec capabilities by preference, read the rtx switch from the environment and choose how the
 * sender degrades. No state is kept here between calls.
 */
#include "room/participant/publish_request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "room/options/video_encodings.h"
#include "room/video_layers.h"

namespace livekit::room::participant {
namespace lp = livekit_protocol;
namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool baseline_h264(const livekit_ffi::RtpCodecCapability& c) {
  for (const auto& p : c.parameters)
    if (lower(p.key) == "profile-level-id" && lower(p.value) == "42e01f") return true;
  return false;
}

}  // namespace

PublishPlan plan_publish(const std::string& cid, const std::string& name, track::TrackKind kind, bool muted,
                         uint32_t width, uint32_t height, const TrackPublishOptions& options,
                         lp::Encryption::Type encryption) {
  PublishPlan plan;
  auto& r = plan.request;
  const bool audio = kind == track::TrackKind::Audio;
  r.cid = cid;
  r.name = name;
  r.type = audio ? lp::TrackType::Audio : lp::TrackType::Video;
  r.muted = muted;
  r.disable_dtx = !options.dtx;
  r.source = track::track_source_to_proto(options.source);
  r.stereo = options.stereo && audio;
  r.disable_red = !options.red;
  r.encryption = encryption;
  r.stream = options.stream;
  r.backup_codec_policy = lp::BackupCodecPolicy::PreferRegression;
  if (options.preconnect_buffer) r.audio_features.push_back(lp::AudioTrackFeature::TfPreconnectBuffer);
  if (options.stereo && audio) r.audio_features.push_back(lp::AudioTrackFeature::TfStereo);
  if (options.packet_trailer_user_timestamp) r.packet_trailer_features.push_back(lp::PacketTrailerFeature::PtfUserTimestamp);
  if (options.packet_trailer_frame_id) r.packet_trailer_features.push_back(lp::PacketTrailerFeature::PtfFrameId);
  if (options.packet_trailer_user_data) r.packet_trailer_features.push_back(lp::PacketTrailerFeature::PtfUserData);

  if (audio) {
    livekit_ffi::RtpEncodingParameters e;
    e.has_max_bitrate_bps = true;
    const uint64_t bitrate = options.audio_encoding ? options.audio_encoding->max_bitrate : kDefaultAudioBitrate;
    // The field is a signed 32-bit number: 3000000000 is cut to 2147483647 instead of turning
    // negative.
    e.max_bitrate_bps = static_cast<int32_t>(std::min<uint64_t>(bitrate, INT32_MAX));
    plan.encodings.push_back(std::move(e));
    return plan;
  }
  r.width = width;
  r.height = height;
  // Computed first, since the layers and the codec entry below are derived from the encodings.
  plan.encodings = compute_video_encodings(width, height, options);
  r.layers = build_video_layers(width, height, plan.encodings);
  // A single encoding can still carry several layers: L3T3 has three spatial ones and counts, L1T3
  // has one and doesn't.
  const bool svc = plan.encodings.size() == 1 && plan.encodings[0].has_scalability_mode &&
                   parse_spatial_layers(plan.encodings[0].scalability_mode) >= 2;
  // With simulcast on but only one encoding and no second spatial layer, the codec entry is left
  // out.
  if ((options.simulcast && plan.encodings.size() >= 2) || svc) {
    lp::SimulcastCodec c;
    c.codec = std::string(wire_name(options.video_codec));
    c.cid = cid;
    c.layers = r.layers;
    r.simulcast_codecs.push_back(std::move(c));
  }
  return plan;
}

std::vector<livekit_ffi::RtpCodecCapability> build_rtx_codecs(const std::vector<livekit_ffi::RtpCodecCapability>& codecs) {
  std::vector<livekit_ffi::RtpCodecCapability> out;
  for (const auto& c : codecs)
    if (lower(c.mime_type) == "video/rtx") out.push_back(c);
  return out;
}

// The order is the preference: entries with profile 42e01f, other entries of the codec, then rtx.
// With H.264 wanted, VP8, 640c1f, rtx, 42e01f becomes 42e01f, 640c1f, rtx; VP8 is dropped.
std::vector<livekit_ffi::RtpCodecCapability> video_codec_preferences(
    const std::vector<livekit_ffi::RtpCodecCapability>& capabilities, VideoCodec codec, bool rtx) {
  // Compared with a lowered mime type, so wire_name has to give lower case.
  const std::string wanted = "video/" + std::string(wire_name(codec));
  std::vector<livekit_ffi::RtpCodecCapability> a, b, c;
  for (const auto& cap : capabilities) {
    if (lower(cap.mime_type) != wanted) {
      c.push_back(cap);
    } else if (baseline_h264(cap)) {
      a.push_back(cap);
    } else {
      b.push_back(cap);
    }
  }
  a.insert(a.end(), b.begin(), b.end());
  if (rtx) {
    auto r = build_rtx_codecs(c);
    a.insert(a.end(), r.begin(), r.end());
  }
  return a;
}

bool rtx_enabled_from_env() {
  const char* v = std::getenv("ZORV_RTX");
  // Only the exact text "off" disables rtx; unset, empty or "OFF" leaves it on.
  return !(v && std::string(v) == "off");
}

// A preference set in the options wins; otherwise the source decides.
DegradationPreference degradation_preference_for(const TrackPublishOptions& options) {
  if (options.degradation_preference) return *options.degradation_preference;
  switch (options.source) {
    case track::TrackSource::Camera: return DegradationPreference::MaintainFramerate;
    case track::TrackSource::ScreenShare: return DegradationPreference::MaintainResolution;
    default: return DegradationPreference::Balanced;
  }
}

}  // namespace livekit::room::participant
