/*
 * Reads the basic pieces of the protobuf wire format from a shared Reader and turns decode
 * failures into text. The read functions return false on failure and leave the reason in the
 * Reader, so a caller must stop there and not use its outputs. Keys are read first, and their wire
 * type decides which value reader or skip comes next. Positions move forward as bytes are taken
 * and are not restored after a failure.
 */
#include "protocol/wire.h"

#include <cstring>

#include <fmt/format.h>

namespace livekit_protocol {

std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a value outside the six enumerators; read_key never produces one.
  return "?";
}

// Fills the two wire types after construction, since the constructor takes just a kind and a
// value; value_ stays 0.
DecodeError DecodeError::unexpected_wire_type(WireType actual, WireType expected) {
  DecodeError e(Kind::UnexpectedWireType);
  e.actual_ = actual;
  e.expected_ = expected;
  return e;
}

std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  // Pairs print in the order they were pushed, innermost record first, before the reason itself.
  for (const auto& [record, field] : trail_) fmt::format_to(std::back_inserter(out), "{}.{}: ", record, field);
  switch (kind_) {
    case Kind::InvalidVarint: out += "invalid varint"; break;
    case Kind::RecursionLimitReached: out += "recursion limit reached"; break;
    case Kind::InvalidWireType: fmt::format_to(std::back_inserter(out), "invalid wire type value: {}", value_); break;
    case Kind::InvalidKey: fmt::format_to(std::back_inserter(out), "invalid key value: {}", value_); break;
    case Kind::InvalidTag: out += "invalid tag value: 0"; break;
    case Kind::UnexpectedWireType:
      fmt::format_to(std::back_inserter(out), "invalid wire type: {} (expected {})", wire_type_name(actual_),
                     wire_type_name(expected_));
      break;
    case Kind::BufferUnderflow: out += "buffer underflow"; break;
    case Kind::DelimitedLengthExceeded: out += "delimited length exceeded"; break;
    case Kind::UnexpectedEndGroupTag: out += "unexpected end group tag"; break;
    case Kind::InvalidString: out += "invalid string value: data is not UTF-8 encoded"; break;
  }
  return out;
}

// Gives the same facts as message() in Rust's debug style. Doubled braces in the format strings
// print as single ones.
std::string DecodeError::log_form() const {
  std::string out = "DecodeError { description: ";
  switch (kind_) {
    case Kind::InvalidVarint: out += "InvalidVarint"; break;
    case Kind::RecursionLimitReached: out += "RecursionLimitReached"; break;
    case Kind::InvalidWireType: fmt::format_to(std::back_inserter(out), "InvalidWireType {{ value: {} }}", value_); break;
    case Kind::InvalidKey: fmt::format_to(std::back_inserter(out), "InvalidKey {{ value: {} }}", value_); break;
    case Kind::InvalidTag: out += "InvalidTag"; break;
    case Kind::UnexpectedWireType:
      fmt::format_to(std::back_inserter(out), "UnexpectedWireType {{ actual: {}, expected: {} }}",
                     wire_type_name(actual_), wire_type_name(expected_));
      break;
    case Kind::BufferUnderflow: out += "BufferUnderflow"; break;
    case Kind::DelimitedLengthExceeded: out += "DelimitedLengthExceeded"; break;
    case Kind::UnexpectedEndGroupTag: out += "UnexpectedEndGroupTag"; break;
    case Kind::InvalidString: out += "InvalidString"; break;
  }
  out += ", stack: [";
  bool first = true;
  for (const auto& [record, field] : trail_) {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "(\"{}\", \"{}\")", record, field);
  }
  out += "] }";
  return out;
}

void debug_fmt(std::string& out, const DecodeError& e) { out += e.log_form(); }

namespace wire {

// Takes seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Input that
// ends midway is reported as InvalidVarint, not as an underflow.
bool read_varint_slow(Reader& r, std::uint64_t& v) {
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.p == r.end) return r.fail(DecodeError::Kind::InvalidVarint);
    std::uint8_t b = *r.p++;
    // Widened before the shift, which reaches 63 at the tenth byte.
    result |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      // A tenth byte may only carry the top bit of a 64-bit value.
      if (i == 9 && b > 1) return r.fail(DecodeError::Kind::InvalidVarint);
      v = result;
      return true;
    }
  }
  // Ten bytes all had the continuation bit set, more than a 64-bit value can need.
  return r.fail(DecodeError::Kind::InvalidVarint);
}

// The low three bits are the wire type and the rest the field number: key 130 means field 16,
// LengthDelimited. The wire type is checked first, so key 7 fails with InvalidWireType although
// its number is 0 too.
bool read_key(Reader& r, std::uint32_t& number, WireType& wire_type) {
  std::uint64_t key;
  if (!read_varint(r, key)) return false;
  if (key > 0xffffffffu) return r.fail(DecodeError::Kind::InvalidKey, key);
  std::uint32_t wt = static_cast<std::uint32_t>(key & 7);
  if (wt > 5) return r.fail(DecodeError::Kind::InvalidWireType, wt);
  number = static_cast<std::uint32_t>(key) >> 3;
  if (number == 0) return r.fail(DecodeError::Kind::InvalidTag);
  wire_type = static_cast<WireType>(wt);
  return true;
}

bool read_length(Reader& r, std::size_t& len) {
  std::uint64_t v;
  if (!read_varint(r, v)) return false;
  // Compared as 64 bits before narrowing, so a huge length cannot be cut down to a small one that
  // passes.
  if (v > r.remaining()) return r.fail(DecodeError::Kind::BufferUnderflow);
  len = static_cast<std::size_t>(v);
  return true;
}

// Works out how many bytes to step over and moves once at the end. A varint or a group moves the
// reader itself and leaves len at 0.
bool skip_field(WireType wire_type, std::uint32_t number, Reader& r, int budget) {
  // A nested field gets one less than its group, which bounds the recursion. With a budget of 1 an
  // empty group passes, but a group with a field in it fails.
  if (budget <= 0) return r.fail(DecodeError::Kind::RecursionLimitReached);
  std::uint64_t len = 0;
  switch (wire_type) {
    case WireType::Varint: {
      std::uint64_t ignored;
      if (!read_varint(r, ignored)) return false;
      break;
    }
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::LengthDelimited:
      if (!read_varint(r, len)) return false;
      break;
    case WireType::StartGroup:
      for (;;) {
        std::uint32_t inner_number;
        WireType inner_type;
        if (!read_key(r, inner_number, inner_type)) return false;
        if (inner_type == WireType::EndGroup) {
          // A group ends only at an end key with its own field number; the break below leaves the
          // loop, not the switch.
          if (inner_number != number) return r.fail(DecodeError::Kind::UnexpectedEndGroupTag);
          break;
        }
        if (!skip_field(inner_type, inner_number, r, budget - 1)) return false;
      }
      break;
    // An end key with no open group at this level.
    case WireType::EndGroup: return r.fail(DecodeError::Kind::UnexpectedEndGroupTag);
  }
  // Checked before moving, so p never passes end.
  if (len > r.remaining()) return r.fail(DecodeError::Kind::BufferUnderflow);
  r.p += len;
  return true;
}

// Accepts well-formed UTF-8 alone; empty input passes. The lead byte sets the number of following
// bytes and, where needed, a tighter range for the first of them.
bool is_utf8(const std::uint8_t* s, std::size_t len) {
  const std::uint8_t* end = s + len;
  while (s < end) {
    // ASCII runs, eight bytes at a time.
    while (end - s >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s, 8);
      // The mask tests the top bit of all eight bytes at once, so the machine's byte order does
      // not matter.
      if (chunk & 0x8080808080808080ull) break;
      s += 8;
    }
    if (s == end) break;
    std::uint8_t c = *s;
    if (c < 0x80) {
      ++s;
      continue;
    }
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xbf;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      // A smaller second byte would encode a value below U+0800, which fits in two bytes.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      // Likewise rules out four-byte forms of values below U+10000.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // The sequence takes n + 1 bytes, so a cut-off one fails before s[1] is read: 0xE2 0x82 alone
    // has two bytes left and n is 2.
    if (static_cast<std::size_t>(end - s) <= n) return false;
    if (s[1] < lo || s[1] > hi) return false;
    for (std::size_t i = 2; i <= n; ++i)
      if ((s[i] & 0xc0) != 0x80) return false;
    s += n + 1;
  }
  return true;
}

bool decode_float_field(WireType wire_type, float& value, Reader& r) {
  if (wire_type != WireType::ThirtyTwoBit) return r.fail_wire_type(wire_type, WireType::ThirtyTwoBit);
  if (r.remaining() < 4) return r.fail(DecodeError::Kind::BufferUnderflow);
  // Built by shifts, so the result is the same on any byte order: 00 00 80 3F gives 0x3F800000,
  // which is 1.0. No bit pattern is refused, NaN included.
  std::uint32_t bits = static_cast<std::uint32_t>(r.p[0]) | static_cast<std::uint32_t>(r.p[1]) << 8 |
                       static_cast<std::uint32_t>(r.p[2]) << 16 | static_cast<std::uint32_t>(r.p[3]) << 24;
  std::memcpy(&value, &bits, 4);
  r.p += 4;
  return true;
}

}  // namespace wire
}  // namespace livekit_protocol
