#pragma once
// This WebRTC snapshot's sender frames carry no capture time, yet the sending packet trailer finds
// a frame's metadata by it. The encoders record, per encoded payload, the capture time of the frame
// it came from; the first transformer of a sender's chain pins that time to the frame's
// (SSRC, RTP timestamp), which later transformers in the chain (after the payload was replaced,
// e.g. by encryption) still see. Both tables are small rings: entries age out on their own.
#include <cstdint>
#include <optional>

namespace livekit_ffi {

void record_capture_time(const uint8_t* payload, int64_t capture_time_us);
std::optional<int64_t> recorded_capture_time(const uint8_t* payload);

void pin_capture_time(uint32_t ssrc, uint32_t rtp_timestamp, int64_t capture_time_us);
std::optional<int64_t> pinned_capture_time(uint32_t ssrc, uint32_t rtp_timestamp);

}  // namespace livekit_ffi
