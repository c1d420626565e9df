#pragma once
// Rewrites of an offer's SDP text before it is applied: receive-only media sections, Opus
// stereo, and a start bitrate for the video codecs. Pure text functions.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace livekit::rtc_engine {

// "a=inactive" in an RTP media section becomes "a=recvonly"; the session level and
// non-RTP sections (data channels) are left alone.
std::string munge_recvonly(std::string_view sdp);

// ";stereo=1" on every Opus format line that has no "stereo=" yet.
std::string munge_opus_stereo(std::string_view sdp);

// "x-google-start-bitrate=<kbps>" on the format line of every video payload type (VP8,
// VP9, AV1, H264, H265), replacing an existing value; a format line is added where a
// video payload type has none.
std::string munge_start_bitrate(std::string_view sdp, uint32_t start_kbps);

// Whether the text names a video codec that can carry a start bitrate.
bool has_video_codec(std::string_view sdp);

// The start bitrate in kbps for a publishing target: 90% of the target, capped by how
// long the connection took to come up (1000 kbps up to 1.5 s, falling to 300 kbps at
// 3.5 s) unless uncapped. Nullopt below a 300 kbps target.
std::optional<uint32_t> start_bitrate_kbps(uint64_t target_bitrate_bps,
                                           std::optional<std::chrono::nanoseconds> connection_setup_time,
                                           bool uncapped);

}  // namespace livekit::rtc_engine
