#pragma once
// What the video fuzz target runs on one input, shared with the test that replays its seeds.
// The first byte picks the target: even bytes the AV1 access-unit functions, odd bytes the H.26x
// packet buffer fed a series of packets described by the rest of the input.
#include <cstddef>
#include <cstdint>

namespace video_fuzz {

void run_av1(const uint8_t* data, size_t size);
void run_packet_buffer(const uint8_t* data, size_t size);
void run_one(const uint8_t* data, size_t size);

}  // namespace video_fuzz
