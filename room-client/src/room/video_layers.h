#pragma once
// The video layers a video publication announces to the server, derived from the RTP
// encodings of its sender.
#include <cstdint>
#include <string_view>
#include <vector>

#include "livekit_ffi/rtp_records.h"
#include "protocol/track.h"

namespace livekit::room {

// Spatial layers of a scalability mode such as "L3T3"; at least 1.
std::uint32_t parse_spatial_layers(std::string_view mode);

std::vector<livekit_protocol::VideoLayer> build_video_layers(
    std::uint32_t width, std::uint32_t height, const std::vector<livekit_ffi::RtpEncodingParameters>& encodings);

}  // namespace livekit::room
