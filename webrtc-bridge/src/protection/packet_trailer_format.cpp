/*
 * Builds and reads a small trailer of tagged records that travels with an encoded frame, and
 * attaches it to the frame or takes it off. The records (tag, length, value) come first, then a
 * total-length byte and the magic, so a reader finds the size from the end and then walks the
 * records forward. AttachTrailer and StripTrailer choose the placement: appended for ordinary
 * codecs, wrapped in a metadata unit for AV1, which is located by walking the units from the
 * front. The functions share no state and return new buffers, leaving their input unchanged.
 */
#include "protection/packet_trailer_format.h"

#include <algorithm>
#include <cstring>

#include <rtc_base/logging.h>

namespace livekit_ffi {
namespace {

constexpr uint8_t kMagic[4] = {'L', 'K', 'T', 'S'};
constexpr uint8_t kTagTimestamp = 1;
constexpr uint8_t kTagFrameId = 2;
constexpr uint8_t kTagUserData = 3;
constexpr size_t kFixedSize = 5;  // length byte + magic
// Two less than the 255 a length byte can hold, which leaves room for the tag and length bytes of
// the user data record.
constexpr size_t kTrailerBudget = 253;

constexpr int kObuSequenceHeader = 1;
constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuMetadata = 5;
constexpr uint8_t kMetadataUnitHeader = 0x2A;  // type 5, no extension, size field present
constexpr uint64_t kPrivateMetadataType = 31;

// The operand is promoted to int before the complement, so the cast is needed to get back to one
// byte. Tag 1 is stored as 0xFE and length 8 as 0xF7; applying it twice restores the value.
uint8_t Inv(uint8_t b) { return static_cast<uint8_t>(~b); }

bool EndsWithMagic(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data() + bytes.size() - 4, kMagic, 4) == 0;
}

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 200 becomes
// 0xC8 0x01. The loop tests at the end so that zero still yields one byte.
void PutLeb128(std::vector<uint8_t>& out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

// Accepts at most 8 bytes, or 56 bits of value, and gives nothing if the input ends early or the
// eighth byte still asks for more. `pos` moves past the bytes read even on failure.
std::optional<uint64_t> ReadLeb128(std::span<const uint8_t> bytes, size_t& pos) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const uint8_t byte = bytes[pos++];
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Offsets into the access unit: `begin` is the header byte, `payload` the first byte after header,
// extension and size field, and `end` one past the unit.
struct Obu {
  size_t begin;
  size_t payload;
  size_t end;
  int type;
};

// One unit at `pos`, or nothing when its header cannot be walked.
std::optional<Obu> ReadObu(std::span<const uint8_t> au, size_t pos) {
  if (pos >= au.size()) return std::nullopt;
  const uint8_t header = au[pos];
  if (header & 0x80) return std::nullopt;  // forbidden bit
  Obu obu{pos, pos + 1, 0, (header >> 3) & 0x0F};
  if (header & 0x04) {
    if (obu.payload >= au.size()) return std::nullopt;
    obu.payload += 1;
  }
  if (header & 0x02) {
    size_t p = obu.payload;
    auto size = ReadLeb128(au, p);
    // Compared with the bytes left rather than added to `p` first, so a huge size cannot overflow
    // the sum. `p` is at most au.size() here, so the subtraction cannot wrap.
    if (!size || *size > au.size() - p) return std::nullopt;
    obu.payload = p;
    obu.end = p + static_cast<size_t>(*size);
  } else {
    // Without a size field the unit takes up the rest of the buffer.
    obu.end = au.size();
  }
  return obu;
}

}  // namespace

// Zero timestamps and frame ids are left out, and a reader gets zero for them by default. User
// data that does not fit is dropped with a warning while the other fields are still sent; the
// result is empty if nothing remains.
std::vector<uint8_t> BuildTrailerPayload(uint64_t user_timestamp, uint32_t frame_id,
                                         std::span<const uint8_t> user_data) {
  size_t fixed = kFixedSize;
  if (user_timestamp != 0) fixed += 10;
  if (frame_id != 0) fixed += 6;
  // With both fields present, fixed is 5 + 10 + 6 = 21 and the budget 232. User data of exactly
  // 232 bytes then gives a total of 21 + 2 + 232 = 255, the largest value the length byte can
  // hold.
  const size_t budget = kTrailerBudget - fixed;
  bool with_user_data = !user_data.empty() && user_data.size() <= budget;
  if (!user_data.empty() && !with_user_data) {
    RTC_LOG(LS_WARNING) << "BuildTrailerPayload dropping user_data: " << user_data.size()
                        << " bytes exceeds remaining trailer budget (" << budget << " bytes)";
  }
  if (user_timestamp == 0 && frame_id == 0 && !with_user_data) return {};
  const size_t total = fixed + (with_user_data ? user_data.size() + 2 : 0);
  std::vector<uint8_t> out;
  out.reserve(total);
  if (user_timestamp != 0) {
    out.push_back(Inv(kTagTimestamp));
    out.push_back(Inv(8));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(Inv(static_cast<uint8_t>(user_timestamp >> shift)));
  }
  if (frame_id != 0) {
    out.push_back(Inv(kTagFrameId));
    out.push_back(Inv(4));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(Inv(static_cast<uint8_t>(frame_id >> shift)));
  }
  if (with_user_data) {
    out.push_back(Inv(kTagUserData));
    out.push_back(Inv(static_cast<uint8_t>(user_data.size())));
    for (uint8_t b : user_data) out.push_back(Inv(b));
  }
  out.push_back(Inv(static_cast<uint8_t>(total)));
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  return out;
}

std::optional<FrameMetadata> parse_trailer(std::span<const uint8_t> bytes) {
  const size_t length = bytes.size();
  if (length < kFixedSize || !EndsWithMagic(bytes)) return std::nullopt;
  const size_t t = Inv(bytes[length - 5]);
  // The stored total must match the span exactly. Totals of 5 and 6 are refused because they leave
  // no room for a record's tag and length.
  if (t != length || t <= 4 || t <= 6) return std::nullopt;
  const size_t records_end = length - kFixedSize;
  FrameMetadata metadata;
  bool found = false;
  size_t p = 0;
  // Unknown tags, and known ones with an unexpected size, are skipped by their length. If a tag
  // occurs twice the later record wins, and a record running past the end stops the walk but keeps
  // what was read before it.
  while (p + 1 < records_end) {
    const uint8_t tag = Inv(bytes[p]);
    const size_t size = Inv(bytes[p + 1]);
    const size_t end = p + 2 + size;
    if (end > records_end) break;
    const auto value = bytes.subspan(p + 2, size);
    if (tag == kTagTimestamp && size == 8) {
      metadata.user_timestamp = 0;
      for (uint8_t b : value) metadata.user_timestamp = (metadata.user_timestamp << 8) | Inv(b);
      found = true;
    } else if (tag == kTagFrameId && size == 4) {
      metadata.frame_id = 0;
      for (uint8_t b : value) metadata.frame_id = (metadata.frame_id << 8) | Inv(b);
      found = true;
    } else if (tag == kTagUserData) {
      metadata.user_data.resize(size);
      std::transform(value.begin(), value.end(), metadata.user_data.begin(), Inv);
      found = true;
    }
    if (records_end - end < 2) break;
    p = end;
  }
  if (!found) return std::nullopt;
  return metadata;
}

std::vector<uint8_t> InsertAv1TrailerUnit(std::span<const uint8_t> access_unit,
                                          std::span<const uint8_t> trailer) {
  std::vector<uint8_t> unit;
  unit.push_back(kMetadataUnitHeader);
  // The size covers the metadata type, which fits in one byte, plus the trailer: a 15-byte trailer
  // gives a size of 16 and a unit of 18 bytes.
  PutLeb128(unit, 1 + trailer.size());
  unit.push_back(static_cast<uint8_t>(kPrivateMetadataType));
  unit.insert(unit.end(), trailer.begin(), trailer.end());

  // Behind the last sequence header of the leading run of temporal delimiters and sequence headers.
  size_t insert_at = 0;
  size_t pos = 0;
  while (pos < access_unit.size()) {
    auto obu = ReadObu(access_unit, pos);
    if (!obu) {
      // If the leading units cannot be walked, a position found earlier is given up too and the
      // unit goes to the very front.
      insert_at = 0;
      break;
    }
    if (obu->type == kObuSequenceHeader) {
      insert_at = obu->end;
    } else if (obu->type != kObuTemporalDelimiter) {
      break;
    }
    pos = obu->end;
  }
  std::vector<uint8_t> out;
  out.reserve(access_unit.size() + unit.size());
  out.insert(out.end(), access_unit.begin(), access_unit.begin() + static_cast<ptrdiff_t>(insert_at));
  out.insert(out.end(), unit.begin(), unit.end());
  out.insert(out.end(), access_unit.begin() + static_cast<ptrdiff_t>(insert_at), access_unit.end());
  return out;
}

std::optional<StrippedFrame> StripAv1TrailerUnit(std::span<const uint8_t> access_unit) {
  size_t pos = 0;
  while (pos < access_unit.size()) {
    auto obu = ReadObu(access_unit, pos);
    if (!obu) return std::nullopt;
    if (obu->type == kObuMetadata) {
      const auto payload = access_unit.subspan(obu->payload, obu->end - obu->payload);
      size_t p = 0;
      auto type = ReadLeb128(payload, p);
      if (type && *type == kPrivateMetadataType) {
        // A private metadata unit that does not hold a valid trailer stays in the frame and the
        // search goes on. The first valid one is cut out whole, from its header byte to its end.
        if (auto metadata = parse_trailer(payload.subspan(p))) {
          StrippedFrame stripped;
          stripped.payload.reserve(access_unit.size());
          stripped.payload.insert(stripped.payload.end(), access_unit.begin(),
                                  access_unit.begin() + static_cast<ptrdiff_t>(obu->begin));
          stripped.payload.insert(stripped.payload.end(), access_unit.begin() + static_cast<ptrdiff_t>(obu->end),
                                  access_unit.end());
          stripped.metadata = std::move(*metadata);
          return stripped;
        }
      }
    }
    if (obu->end == pos) return std::nullopt;
    pos = obu->end;
  }
  return std::nullopt;
}

std::vector<uint8_t> AttachTrailer(std::span<const uint8_t> frame, std::span<const uint8_t> trailer, bool av1) {
  if (trailer.empty()) return {frame.begin(), frame.end()};
  if (av1) return InsertAv1TrailerUnit(frame, trailer);
  std::vector<uint8_t> out;
  out.reserve(frame.size() + trailer.size());
  out.insert(out.end(), frame.begin(), frame.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

std::optional<StrippedFrame> StripTrailer(std::span<const uint8_t> frame, bool av1) {
  if (av1) return StripAv1TrailerUnit(frame);
  if (frame.size() < kFixedSize || !EndsWithMagic(frame)) return std::nullopt;
  const size_t t = Inv(frame[frame.size() - 5]);
  // Bounds the claimed length before frame.last(t), which requires t to be no larger than the
  // frame. For a 100-byte frame with a 15-byte trailer, t is 15 and the first 100 bytes are
  // returned as payload.
  if (t < kFixedSize || t > frame.size()) return std::nullopt;
  auto metadata = parse_trailer(frame.last(t));
  if (!metadata) return std::nullopt;
  return StrippedFrame{{frame.begin(), frame.end() - static_cast<ptrdiff_t>(t)}, std::move(*metadata)};
}

}  // namespace livekit_ffi
