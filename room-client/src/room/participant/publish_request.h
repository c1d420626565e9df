#pragma once
// The pieces of publishing that need no server: the AddTrack request, the codec order of a
// video sender and its degradation preference.
#include <optional>
#include <string>
#include <vector>

#include "livekit_ffi/rtp_records.h"
#include "protocol/livekit_protocol.h"
#include "room/options/publish_options.h"
#include "room/track/track_types.h"

namespace livekit::room::participant {

struct PublishPlan {
  livekit_protocol::AddTrackRequest request;
  std::vector<livekit_ffi::RtpEncodingParameters> encodings;
};

// Video: `width` and `height` are the source's resolution. `encryption` is the protocol value.
PublishPlan plan_publish(const std::string& cid, const std::string& name, track::TrackKind kind, bool muted,
                         uint32_t width, uint32_t height, const TrackPublishOptions& options,
                         livekit_protocol::Encryption::Type encryption);

// The "video/rtx" entries, in their order.
std::vector<livekit_ffi::RtpCodecCapability> build_rtx_codecs(const std::vector<livekit_ffi::RtpCodecCapability>& codecs);
// The chosen codec (baseline H.264 profile first), then RTX unless `rtx` is false.
std::vector<livekit_ffi::RtpCodecCapability> video_codec_preferences(
    const std::vector<livekit_ffi::RtpCodecCapability>& capabilities, VideoCodec codec, bool rtx);
// Whether ZORV_RTX leaves RTX in (anything but exactly "off").
bool rtx_enabled_from_env();
DegradationPreference degradation_preference_for(const TrackPublishOptions& options);

}  // namespace livekit::room::participant
