/*
 * Drives frame decryption and packet trailer parsing with one fuzz input. run_one chooses the path
 * by the first byte's parity and passes that same byte on as the selector, so its higher bits
 * steer the chosen path. Return values are discarded, so a finding is a crash, a panic or a
 * sanitizer report, not a wrong result.
 */
#include "protection_fuzz_driver.h"

#include <array>
#include <span>

#include "protection/frame_format.h"
#include "protection/frame_sealing.h"
#include "protection/packet_trailer_format.h"

namespace protection_fuzz {
namespace {

constexpr std::array<uint8_t, 16> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Eight entries match the three selector bits used as the index, so no selector can read past the
// table; H264 takes two of the slots.
constexpr webrtc::FrameCodec kCodecs[] = {webrtc::FrameCodec::kUnknown, webrtc::FrameCodec::kVP8,
                                          webrtc::FrameCodec::kVP9,     webrtc::FrameCodec::kAV1,
                                          webrtc::FrameCodec::kH264,    webrtc::FrameCodec::kH265,
                                          webrtc::FrameCodec::kOther,   webrtc::FrameCodec::kH264};

}  // namespace

// The receiving half of the frame cryptor: clear header, split, unescape, open.
void run_frame_decryption(uint8_t selector, const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  // Bit 0 is already spent on the path. Selector 38 (binary 100110), for example, gives video,
  // index 1 (VP8) and a key frame.
  const auto media = (selector & 2) ? webrtc::FrameMediaType::kVideo : webrtc::FrameMediaType::kAudio;
  const auto codec = kCodecs[(selector >> 2) & 7];
  const bool key_frame = selector & 32;
  const size_t header = webrtc::UnencryptedByteCount(media, codec, key_frame, frame);
  // The IV length comes from the frame's own trailer byte, as a receiver reads it.
  const size_t iv_size = size >= 2 ? data[size - 2] : size_t{12};
  auto parts = webrtc::SplitReceivedFrame(frame, header, iv_size, webrtc::NeedsEmulationPrevention(media, codec));
  if (parts) (void)webrtc::OpenFrame(0, kKey, *parts);
  (void)webrtc::StartsWithStartCode(frame);
}

void run_trailer(uint8_t selector, const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)livekit_ffi::parse_trailer(bytes);
  (void)livekit_ffi::StripTrailer(bytes, (selector & 2) != 0);
}

void run_one(const uint8_t* data, size_t size) {
  // An empty input has no selector byte to read.
  if (size == 0) return;
  if (data[0] % 2 == 0) {
    run_frame_decryption(data[0], data + 1, size - 1);
  } else {
    run_trailer(data[0], data + 1, size - 1);
  }
}

}  // namespace protection_fuzz
