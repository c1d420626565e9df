// Annex B access units: where the NAL units are, what kind of picture they make, and the
// parameter sets they carry. H.264 types are byte & 0x1F, H.265 types (byte >> 1) & 0x3F.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zorv_win_encoder {

struct NalUnit {
  size_t start_code = 0;  // where its start code begins
  size_t first = 0;       // its first byte
  size_t length = 0;
};

std::vector<NalUnit> split_nal_units(std::span<const uint8_t> bytes);

uint8_t nal_type(uint8_t first_byte, bool hevc);
bool is_parameter_set(uint8_t type, bool hevc);

struct AccessUnitKind {
  bool whole = false;
  bool all_parameter_sets = false;
};
AccessUnitKind access_unit_kind(std::span<const uint8_t> bytes, bool hevc);

// Each parameter set behind 00 00 00 01, in stream order.
std::vector<uint8_t> extract_parameter_sets(std::span<const uint8_t> bytes, bool hevc);

// `parameter_sets` followed by every other NAL unit, each behind 00 00 00 01.
std::vector<uint8_t> with_parameter_sets_in_front(std::span<const uint8_t> bytes,
                                                  std::span<const uint8_t> parameter_sets, bool hevc);

// The start of an access unit as receivers want it: only parameter sets before the first slice,
// each with a four-byte start code. Left as it is when it cannot be cleaned that way.
void clean_access_unit_start(std::vector<uint8_t>& bytes, bool hevc);

// "[32, 33, 34, 19]"
std::string nal_types_text(std::span<const uint8_t> bytes, bool hevc);

}  // namespace zorv_win_encoder
