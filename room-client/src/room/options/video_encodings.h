#pragma once
// The sender encodings of a video track: the full-size layer from the preset tables (or the
// options), and with simulcast up to two smaller layers, with the rids "q", "h" and "f".
#include <cstdint>
#include <utility>
#include <vector>

#include "livekit_ffi/rtp_records.h"
#include "room/options/publish_options.h"

namespace livekit::room {

// In the order they are handed to the transceiver: the full-size layer first.
std::vector<livekit_ffi::RtpEncodingParameters> compute_video_encodings(uint32_t width, uint32_t height,
                                                                        const TrackPublishOptions& options);
// One encoding per preset (at most three), the largest first.
std::vector<livekit_ffi::RtpEncodingParameters> encodings_from_presets(uint32_t width, uint32_t height,
                                                                       const std::vector<VideoPreset>& presets);
std::vector<VideoPreset> default_simulcast_presets(const std::pair<VideoPreset, VideoPreset>& presets);
std::vector<VideoPreset> copy_video_presets(const std::vector<VideoPreset>& presets);

// The preset tables, in their order.
const std::vector<VideoPreset>& video_presets_43();
const std::vector<VideoPreset>& video_presets_169();
const std::vector<VideoPreset>& screen_share_presets();

}  // namespace livekit::room
