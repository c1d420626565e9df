#pragma once
// The packet trailer: per-frame metadata (user timestamp, frame id, user data) carried at the end
// of an encoded frame, or for AV1 in a private metadata OBU. Every byte but the "LKTS" magic is
// stored inverted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace livekit_ffi {

struct FrameMetadata {
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
  uint32_t ssrc = 0;
  std::vector<uint8_t> user_data;
  bool operator==(const FrameMetadata&) const = default;
};

inline constexpr size_t kMaxTrailerSize = 255;

// The trailer bytes, or empty when there is nothing to carry.
std::vector<uint8_t> BuildTrailerPayload(uint64_t user_timestamp, uint32_t frame_id,
                                         std::span<const uint8_t> user_data);
// Reads a span that must be exactly one trailer.
std::optional<FrameMetadata> parse_trailer(std::span<const uint8_t> bytes);

// Appends the trailer after the frame, or for AV1 inserts it as a metadata unit.
std::vector<uint8_t> AttachTrailer(std::span<const uint8_t> frame, std::span<const uint8_t> trailer, bool av1);

struct StrippedFrame {
  std::vector<uint8_t> payload;
  FrameMetadata metadata;
};
// The frame without its trailer and the metadata, or nothing when the frame carries no trailer.
std::optional<StrippedFrame> StripTrailer(std::span<const uint8_t> frame, bool av1);

// AV1 placement, exposed for tests.
std::vector<uint8_t> InsertAv1TrailerUnit(std::span<const uint8_t> access_unit,
                                          std::span<const uint8_t> trailer);
std::optional<StrippedFrame> StripAv1TrailerUnit(std::span<const uint8_t> access_unit);

}  // namespace livekit_ffi
