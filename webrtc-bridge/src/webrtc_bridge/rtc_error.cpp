// The engine side's decoders of the bridge's error texts.
#include <zorv_rt/check.h>

#include <optional>

#include "livekit_ffi/records.h"

namespace livekit_ffi {
namespace {

// A cut must not split a UTF-8 character, whose continuation bytes look like 10xxxxxx. The end of
// the text is a boundary; anything past it is not.
bool is_char_boundary(std::string_view text, size_t at) {
  if (at >= text.size()) return at == text.size();
  return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// One non-hex character voids the field. Callers pass at most 8 digits, which just fit in 32 bits.
std::optional<uint32_t> hex_field(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + d;
  }
  return value;
}

}  // namespace

// Layout: 8 hex digits of type, 8 of detail, 2 of cause flag, 4 of cause code, then the message.
// Text that does not fit comes back whole as the message.
RtcError RtcError::parse(std::string_view text) {
  RtcError whole;
  whole.message = std::string(text);
  if (text.size() < 22) return whole;
  for (size_t at : {8u, 16u, 18u, 22u})
    if (!is_char_boundary(text, at)) return whole;
  auto type = hex_field(text.substr(0, 8));
  auto detail = hex_field(text.substr(8, 8));
  auto has_cause = hex_field(text.substr(16, 2));
  auto cause = hex_field(text.substr(18, 4));
  if (!type || !detail || !has_cause || !cause) return whole;
  RtcError out;
  // Out of range becomes 0: type 0000000c (12) reads as 0.
  out.error_type = (*type >= 1 && *type <= 11) ? *type : 0;
  out.error_detail = (*detail >= 1 && *detail <= 7) ? *detail : 0;
  out.has_sctp_cause_code = *has_cause == 1;
  out.sctp_cause_code = static_cast<uint16_t>(*cause);
  out.message = std::string(text.substr(22));
  return out;
}

SdpParseError SdpParseError::parse(std::string_view text) {
  ZORV_CHECK(text.size() >= 8, "SdpParseError text shorter than its length field");
  auto length = hex_field(text.substr(0, 8));
  ZORV_CHECK(length.has_value(), "SdpParseError length field is not hexadecimal");
  // Counts bytes of the first part: 00000003abcde splits into abc and de. The size check above
  // keeps the subtraction from wrapping.
  ZORV_CHECK(*length <= text.size() - 8, "SdpParseError length does not fit the text");
  return SdpParseError{std::string(text.substr(8, *length)), std::string(text.substr(8 + *length))};
}

}  // namespace livekit_ffi
