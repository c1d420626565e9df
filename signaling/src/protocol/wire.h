#pragma once
// The protobuf wire format as this system reads it: wire types, the decode failure with its
// kinds, texts and record/field trail, and the read position the field readers share.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace livekit_protocol {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
std::string_view wire_type_name(WireType t);

// Why a message could not be decoded, and where: the trail of (record, field) pairs runs
// from the innermost record to the outermost.
class DecodeError {
 public:
  enum class Kind : std::uint8_t {
    InvalidVarint,
    RecursionLimitReached,
    InvalidWireType,         // value: the wire type (6 or 7)
    InvalidKey,              // value: the key
    InvalidTag,
    UnexpectedWireType,      // actual, expected
    BufferUnderflow,
    DelimitedLengthExceeded,
    UnexpectedEndGroupTag,
    InvalidString,
  };

  DecodeError() = default;
  explicit DecodeError(Kind kind, std::uint64_t value = 0) : kind_(kind), value_(value) {}
  static DecodeError unexpected_wire_type(WireType actual, WireType expected);

  Kind kind() const { return kind_; }
  std::uint64_t value() const { return value_; }
  WireType actual() const { return actual_; }
  WireType expected() const { return expected_; }
  const std::vector<std::pair<std::string_view, std::string_view>>& trail() const { return trail_; }

  // Called by the decoder of the record that owns the failed field, then by each enclosing one.
  void push(std::string_view record, std::string_view field) { trail_.emplace_back(record, field); }

  // "failed to decode Protobuf message: TrackInfo.codecs: ...: invalid string value: ..."
  std::string message() const;
  // "DecodeError { description: InvalidTag, stack: [(\"SignalResponse\", \"message\")] }"
  std::string log_form() const;

  bool operator==(const DecodeError&) const = default;

 private:
  Kind kind_ = Kind::InvalidVarint;
  std::uint64_t value_ = 0;
  WireType actual_ = WireType::Varint;
  WireType expected_ = WireType::Varint;
  // Names are the descriptors' static texts.
  std::vector<std::pair<std::string_view, std::string_view>> trail_;
};

// The log form, for zorv_rt::dbg() and "{:?}".
void debug_fmt(std::string& out, const DecodeError& e);

namespace wire {

// A read position over one received buffer. Nested records are read in place: every reader
// is bounded by the end of the whole buffer and the record decoders check their own byte
// counts afterwards.
struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  DecodeError error;

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
  bool fail(DecodeError::Kind kind, std::uint64_t value = 0) {
    error = DecodeError(kind, value);
    return false;
  }
  bool fail_wire_type(WireType actual, WireType expected) {
    error = DecodeError::unexpected_wire_type(actual, expected);
    return false;
  }
};

bool read_varint_slow(Reader& r, std::uint64_t& v);
inline bool read_varint(Reader& r, std::uint64_t& v) {
  if (r.p < r.end && *r.p < 0x80) {
    v = *r.p++;
    return true;
  }
  return read_varint_slow(r, v);
}

// Reads a key: fails on a key above 32 bits, wire type 6 or 7 and field number 0.
bool read_key(Reader& r, std::uint32_t& number, WireType& wire_type);

// Steps over an unknown field (groups with the nesting budget).
bool skip_field(WireType wire_type, std::uint32_t number, Reader& r, int budget);

// Reads a length prefix and checks it against what is left of the buffer.
bool read_length(Reader& r, std::size_t& len);

bool is_utf8(const std::uint8_t* data, std::size_t len);

// One 32-bit float field (wire type ThirtyTwoBit, four little-endian bytes).
bool decode_float_field(WireType wire_type, float& value, Reader& r);

}  // namespace wire
}  // namespace livekit_protocol
