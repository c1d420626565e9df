/*
 * Finds the NAL units in an H.264 or H.265 byte stream and rebuilds access units from chosen ones.
 * split_nal_units yields offsets into the caller's bytes, not copies, so those bytes must stay
 * unchanged while the units are in use. The type tests read a unit's first byte, so their callers
 * check for empty units first. Units copied by append_unit get a four-byte start code whatever
 * they had before.
 */
#include "zorv_win_encoder/nal_units.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zorv_win_encoder {
namespace {
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

bool is_slice(uint8_t type, bool hevc) { return hevc ? type <= 31 : (type == 1 || type == 5); }
bool is_whole_slice(uint8_t type, bool hevc) { return hevc ? (type >= 16 && type <= 21) : type == 5; }

void append_unit(std::vector<uint8_t>& out, std::span<const uint8_t> bytes, const NalUnit& unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), bytes.begin() + unit.first, bytes.begin() + unit.first + unit.length);
}
}  // namespace

std::vector<NalUnit> split_nal_units(std::span<const uint8_t> bytes) {
  std::vector<NalUnit> units;
  const size_t n = bytes.size();
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    // One zero in front of 00 00 01 belongs to the start code, not to the unit before: in 0 0 0 1
    // 9 the match is at i = 1, start_code is 0 and first is 4.
    const size_t start = (i > 0 && bytes[i - 1] == 0) ? i - 1 : i;
    // A unit is first given everything up to the end of the bytes; finding the next one cuts it
    // back.
    if (!units.empty()) units.back().length = start - units.back().first;
    units.push_back({start, i + 3, n - (i + 3)});
    i += 2;
  }
  return units;
}

// 0x67 gives 7 in H.264, and 0x40 gives 32 in H.265.
uint8_t nal_type(uint8_t first_byte, bool hevc) { return hevc ? (first_byte >> 1) & 0x3F : first_byte & 0x1F; }

bool is_parameter_set(uint8_t type, bool hevc) { return hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8); }

AccessUnitKind access_unit_kind(std::span<const uint8_t> bytes, bool hevc) {
  AccessUnitKind kind;
  bool seen[3] = {};
  for (const NalUnit& unit : split_nal_units(bytes)) {
    if (unit.length == 0) continue;
    const uint8_t type = nal_type(bytes[unit.first], hevc);
    if (is_whole_slice(type, hevc)) kind.whole = true;
    if (is_parameter_set(type, hevc)) seen[hevc ? type - 32 : type - 7] = true;
  }
  kind.all_parameter_sets = hevc ? (seen[0] && seen[1] && seen[2]) : (seen[0] && seen[1]);
  return kind;
}

std::vector<uint8_t> extract_parameter_sets(std::span<const uint8_t> bytes, bool hevc) {
  std::vector<uint8_t> out;
  for (const NalUnit& unit : split_nal_units(bytes))
    if (unit.length > 0 && is_parameter_set(nal_type(bytes[unit.first], hevc), hevc)) append_unit(out, bytes, unit);
  return out;
}

std::vector<uint8_t> with_parameter_sets_in_front(std::span<const uint8_t> bytes,
                                                  std::span<const uint8_t> parameter_sets, bool hevc) {
  std::vector<uint8_t> out(parameter_sets.begin(), parameter_sets.end());
  for (const NalUnit& unit : split_nal_units(bytes))
    if (unit.length > 0 && !is_parameter_set(nal_type(bytes[unit.first], hevc), hevc)) append_unit(out, bytes, unit);
  return out;
}

// Leaves only parameter sets ahead of the first slice, each unit up to that slice with a four-byte
// start code. What follows the slice's start code is copied as it stands, later units included.
// Without a slice nothing changes.
void clean_access_unit_start(std::vector<uint8_t>& bytes, bool hevc) {
  const auto units = split_nal_units(bytes);
  size_t slice = units.size();
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].length == 0) return;  // an empty unit before the first slice: leave it
    if (is_slice(nal_type(bytes[units[i].first], hevc), hevc)) {
      slice = i;
      break;
    }
  }
  if (slice == units.size()) return;
  auto four_byte = [](const NalUnit& u) { return u.first - u.start_code == 4; };
  bool clean = four_byte(units[slice]);
  for (size_t i = 0; i < slice && clean; ++i)
    clean = four_byte(units[i]) && is_parameter_set(nal_type(bytes[units[i].first], hevc), hevc);
  if (clean) return;
  std::vector<uint8_t> start;
  for (size_t i = 0; i < slice; ++i)
    if (is_parameter_set(nal_type(bytes[units[i].first], hevc), hevc)) append_unit(start, bytes, units[i]);
  // The limit counts the sets' start codes too; with the slice's own four bytes at most 250 bytes
  // precede its payload.
  if (start.size() > 246) return;
  start.insert(start.end(), std::begin(kStartCode), std::end(kStartCode));
  std::vector<uint8_t> out = std::move(start);
  out.insert(out.end(), bytes.begin() + units[slice].first, bytes.end());
  bytes = std::move(out);
}

std::string nal_types_text(std::span<const uint8_t> bytes, bool hevc) {
  std::vector<int> types;
  for (const NalUnit& unit : split_nal_units(bytes))
    if (unit.length > 0) types.push_back(nal_type(bytes[unit.first], hevc));
  return fmt::format("[{}]", fmt::join(types, ", "));
}

}  // namespace zorv_win_encoder
