/*
 * Parses and rewrites AV1 access units so that they end up as a plain run of OBUs. Normalizing
 * first removes IVF headers, then unwraps Annex B length prefixes, then drops the OBU types that
 * listing ignores. list_av1_obus underlies nearly all of it: its empty result marks data that is
 * malformed or holds nothing of interest, and the converters use that to reject a wrong guess
 * about the format.
 */
#include "video_coding/av1_access_unit.h"

#include <cstring>

namespace livekit_ffi {
namespace {

bool listed_type(int32_t type) {
  return type != kAv1ObuTemporalDelimiter && type != kAv1ObuTileList && type != kAv1ObuPadding;
}

}  // namespace

// Each byte adds seven bits, lowest group first, and a clear top bit ends the number: 0x96 0x01
// gives 22 + (1 << 7) = 150. `value` is written only on success, while `position` advances even on
// failure. A ninth byte that still asks for more is refused, which keeps the shift below 64.
bool read_leb128(const uint8_t* data, size_t bound, size_t& position, uint64_t& value) {
  if (!data) return false;
  uint64_t result = 0;
  for (unsigned shift = 0; position < bound; shift += 7) {
    const uint8_t byte = data[position++];
    result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) {
      value = result;
      return true;
    }
    if (shift == 56) return false;
  }
  return false;
}

// Offsets and sizes cover the whole OBU, header and size field included. For 12 00 0A 01 xx the
// first OBU is a temporal delimiter ending at 2 and is skipped; the second is listed with offset 2
// and size 3. One malformed OBU discards the whole list, not just the rest.
std::vector<Av1ObuEntry> list_av1_obus(const uint8_t* data, size_t length) {
  std::vector<Av1ObuEntry> list;
  if (!data || length == 0) return list;
  size_t p = 0;
  for (;;) {
    const uint8_t h = data[p];
    size_t header = 1;
    if (h & 0x04) {
      if (p + 1 >= length) return {};
      header = 2;
    }
    // An OBU without a size field runs to the end of the data and so is the last one.
    size_t end = length;
    if (h & 0x02) {
      size_t q = p + header;
      uint64_t v = 0;
      // Comparing `v` with the bytes left, rather than adding it to `q`, avoids overflow on a huge
      // size.
      if (!read_leb128(data, length, q, v) || q > length || v > length - q) return {};
      end = q + v;
    }
    const int32_t type = (h >> 3) & 15;
    if (listed_type(type)) list.push_back({p, end - p, type, (h & 0x02) != 0});
    if (end >= length) return list;
    p = end;
  }
}

bool av1_has_obus(const uint8_t* data, size_t length) { return !list_av1_obus(data, length).empty(); }

bool av1_has_sequence_header(const uint8_t* data, size_t length) {
  for (const auto& obu : list_av1_obus(data, length))
    if (obu.type == kAv1ObuSequenceHeader) return true;
  return false;
}

bool extract_av1_sequence_header(const uint8_t* data, size_t length, Av1Bytes& out) {
  for (const auto& obu : list_av1_obus(data, length)) {
    if (obu.type != kAv1ObuSequenceHeader) continue;
    if (obu.offset + obu.size > length) return false;
    out.assign(data + obu.offset, data + obu.offset + obu.size);
    return true;
  }
  return false;
}

void prepend_av1_sequence_header(Av1Bytes& unit, const Av1Bytes& header) {
  if (unit.empty() || header.empty() || av1_has_sequence_header(unit)) return;
  unit.insert(unit.begin(), header.begin(), header.end());
}

bool strip_ivf_frame_header(Av1Bytes& unit) {
  if (unit.size() < 12) return false;
  // The first four bytes are a little-endian payload size that must match exactly: a 112-byte unit
  // needs 100 here. The payload must also list as OBUs, so raw data that happens to match is left
  // untouched.
  const uint32_t n = uint32_t(unit[0]) | uint32_t(unit[1]) << 8 | uint32_t(unit[2]) << 16 | uint32_t(unit[3]) << 24;
  if (n == 0 || unit.size() != uint64_t(n) + 12) return false;
  if (list_av1_obus(unit.data() + 12, n).empty()) return false;
  unit.erase(unit.begin(), unit.begin() + 12);
  return true;
}

void strip_ivf_headers(Av1Bytes& unit) {
  if (unit.size() < 12) return;
  if (unit.size() >= 32 && std::memcmp(unit.data(), "DKIF", 4) == 0) {
    // A file header with no frame behind it leaves an empty unit.
    if (unit.size() == 32) {
      unit.clear();
      return;
    }
    unit.erase(unit.begin(), unit.begin() + 32);
  }
  strip_ivf_frame_header(unit);
}

// Annex B nests three lengths: temporal unit, frame unit, OBU. In 04 03 02 x y, 4 covers the rest,
// 3 the frame unit and 2 the OBU, so x y is appended. Each length must fit exactly inside its
// parent. On failure `out` may already hold part of the result.
bool convert_av1_annexb(const uint8_t* data, size_t length, Av1Bytes& out) {
  if (!data || length == 0) return false;
  const size_t out_start = out.size();
  size_t p = 0;
  uint64_t t = 0;
  if (!read_leb128(data, length, p, t) || t == 0 || t != length - p) return false;
  while (p < length) {
    size_t q = p;
    uint64_t f = 0;
    if (!read_leb128(data, length, q, f) || q <= p || q > length || f == 0 || f > length - q) return false;
    const size_t e = q + f;
    size_t c = q;
    while (c < e) {
      size_t r = c;
      uint64_t l = 0;
      if (!read_leb128(data, e, r, l) || r <= c || r > e || l == 0 || l > e - r) return false;
      const uint8_t* obu = data + r;
      size_t header = 1;
      if (obu[0] & 0x04) {
        if (l < 2) return false;
        header = 2;
      }
      if (obu[0] & 0x02) {
        size_t g = header;
        uint64_t s = 0;
        // An OBU that also carries its own size field must agree with the outer length to the
        // byte.
        if (!read_leb128(obu, l, g, s) || s > l - g || g + s != l) return false;
      }
      out.insert(out.end(), obu, obu + l);
      c = r + l;
    }
    if (c != e) return false;
    p = e;
  }
  if (p != length || out.size() == out_start) return false;
  return !list_av1_obus(out.data() + out_start, out.size() - out_start).empty();
}

bool convert_av1_annexb(Av1Bytes& unit) {
  if (unit.empty()) return false;
  // Converting into a scratch buffer leaves `unit` intact when the data turns out not to be Annex
  // B.
  Av1Bytes converted;
  converted.reserve(unit.size());
  if (!convert_av1_annexb(unit.data(), unit.size(), converted)) return false;
  unit = std::move(converted);
  return true;
}

bool drop_ignored_av1_obus(Av1Bytes& unit) {
  const auto list = list_av1_obus(unit);
  if (list.empty()) return false;
  uint64_t sum = 0;
  uint64_t expected = 0;
  bool contiguous = true;
  for (const auto& obu : list) {
    sum += obu.size;
    if (obu.offset != expected) contiguous = false;
    expected = obu.offset + obu.size;
  }
  // Nothing was left out, so the copy is spared. With a 2-byte delimiter before a 10-byte frame
  // the sum is 10 against 12, and the unit is rebuilt.
  if (sum == unit.size() && contiguous) return false;
  Av1Bytes rebuilt;
  rebuilt.reserve(sum);
  for (const auto& obu : list) rebuilt.insert(rebuilt.end(), unit.begin() + obu.offset, unit.begin() + obu.offset + obu.size);
  unit = std::move(rebuilt);
  return true;
}

// Containers must come off first, because the Annex B check needs the outer length to span the
// whole buffer. The result tells only whether OBUs were dropped, not whether the earlier steps
// changed the unit.
bool normalize_av1_access_unit(Av1Bytes& unit) {
  strip_ivf_headers(unit);
  convert_av1_annexb(unit);
  return drop_ignored_av1_obus(unit);
}

}  // namespace livekit_ffi
