#pragma once
// What the protection fuzz target runs on one input, shared with the test that replays its
// seeds. The first byte picks the target: even bytes open the rest as a received encrypted frame
// (media type, codec, key frame flag and escaping from the byte's bits), odd bytes read it as a
// frame carrying a packet trailer (plain and AV1 placement) and as a bare trailer.
#include <cstddef>
#include <cstdint>

namespace protection_fuzz {

void run_frame_decryption(uint8_t selector, const uint8_t* data, size_t size);
void run_trailer(uint8_t selector, const uint8_t* data, size_t size);
void run_one(const uint8_t* data, size_t size);

}  // namespace protection_fuzz
