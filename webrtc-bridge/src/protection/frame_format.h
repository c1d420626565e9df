#pragma once
// The encrypted-frame layout: a codec-dependent clear header, the AES-GCM body with its tag, the
// 12-byte IV and a 2-byte frame trailer (IV length, key index). H.264/H.265 frames carry body, IV
// and trailer with emulation prevention so that no start code appears after the header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace webrtc {

enum class FrameCryptionState : int {
  kNew = 0,
  kOk = 1,
  kEncryptionFailed = 2,
  kDecryptionFailed = 3,
  kMissingKey = 4,
  kKeyRatcheted = 5,
  kInternalError = 6,
};

enum class FrameMediaType { kAudio = 0, kVideo = 1 };

enum class FrameCodec { kUnknown, kVP8, kVP9, kAV1, kH264, kH265, kOther };

inline constexpr size_t kFrameTrailerSize = 2;

// How many leading bytes of a frame stay in the clear. For H.264/H.265 it is the offset of the
// first slice's NAL header plus 2; a slice that starts too late for the one-byte trailer field to
// describe (offset + 2 above 255) gives 0, the whole frame encrypted, which every receiver finds
// again because the escaped ciphertext holds no start code.
size_t UnencryptedByteCount(FrameMediaType media, FrameCodec codec, bool key_frame,
                            std::span<const uint8_t> frame);

bool NeedsEmulationPrevention(FrameMediaType media, FrameCodec codec);

// Appends `in` to `out` with H.264 emulation prevention (03 after every two zeros followed by a
// byte of 3 or less).
void AppendEscaped(std::span<const uint8_t> in, std::vector<uint8_t>& out);
// Whether AppendEscaped would change `in`: two zeros followed by a byte of 3 or less somewhere.
bool NeedsEscaping(std::span<const uint8_t> in);
// Removes emulation prevention bytes (every 03 that follows two zeros).
std::vector<uint8_t> Unescape(std::span<const uint8_t> in);
// The same into `out`, replacing what it held; its capacity is reused.
void UnescapeInto(std::span<const uint8_t> in, std::vector<uint8_t>& out);
// Whether 00 00 03 starts anywhere before the last three bytes.
bool HasEscapeSequence(std::span<const uint8_t> in);

// Whether the frame begins with an Annex B start code (00 00 01 or 00 00 00 01), as every
// H.264/H.265 access unit does.
bool StartsWithStartCode(std::span<const uint8_t> frame);

// The 12-byte frame IV: SSRC, RTP timestamp, RTP timestamp minus (counter modulo 65535).
std::array<uint8_t, 12> MakeFrameIv(uint32_t ssrc, uint32_t timestamp, uint32_t counter);

}  // namespace webrtc
