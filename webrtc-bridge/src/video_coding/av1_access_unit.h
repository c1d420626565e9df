#pragma once
// Brings a pre-encoded AV1 access unit (IVF-wrapped, Annex B or plain OBUs) into the low-overhead
// form WebRTC's AV1 packetizer takes: OBUs one after another, without temporal delimiters, tile
// lists or padding. Stateless; each operation works on one buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace livekit_ffi {

struct Av1ObuEntry {
  uint64_t offset = 0;  // where the OBU header starts
  uint64_t size = 0;    // header, size field and payload
  int32_t type = 0;
  bool has_size_field = false;
  bool operator==(const Av1ObuEntry&) const = default;
};

using Av1Bytes = std::vector<uint8_t>;

constexpr int32_t kAv1ObuSequenceHeader = 1;
constexpr int32_t kAv1ObuTemporalDelimiter = 2;
constexpr int32_t kAv1ObuTileList = 8;
constexpr int32_t kAv1ObuPadding = 15;

// On failure `value` is untouched; `position` moves past the bytes read either way.
bool read_leb128(const uint8_t* data, size_t bound, size_t& position, uint64_t& value);
// Empty on malformed data. Temporal delimiters, tile lists and padding are not listed.
std::vector<Av1ObuEntry> list_av1_obus(const uint8_t* data, size_t length);
bool av1_has_obus(const uint8_t* data, size_t length);
bool av1_has_sequence_header(const uint8_t* data, size_t length);
bool extract_av1_sequence_header(const uint8_t* data, size_t length, Av1Bytes& out);
void prepend_av1_sequence_header(Av1Bytes& unit, const Av1Bytes& header);
bool strip_ivf_frame_header(Av1Bytes& unit);
void strip_ivf_headers(Av1Bytes& unit);
// Appends the OBUs of an Annex B temporal unit to `out`.
bool convert_av1_annexb(const uint8_t* data, size_t length, Av1Bytes& out);
// Replaces `unit` by its low-overhead form when it is a whole Annex B temporal unit.
bool convert_av1_annexb(Av1Bytes& unit);
bool drop_ignored_av1_obus(Av1Bytes& unit);
bool normalize_av1_access_unit(Av1Bytes& unit);

inline bool av1_has_obus(const Av1Bytes& b) { return av1_has_obus(b.data(), b.size()); }
inline bool av1_has_sequence_header(const Av1Bytes& b) { return av1_has_sequence_header(b.data(), b.size()); }
inline std::vector<Av1ObuEntry> list_av1_obus(const Av1Bytes& b) { return list_av1_obus(b.data(), b.size()); }

}  // namespace livekit_ffi
