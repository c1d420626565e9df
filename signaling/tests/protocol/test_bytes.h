/*
 * Builds wire payloads from number lists, text and smaller pieces, and turns encoded output into
 * lowercase hex that a test can compare with a readable literal.
 */
#pragma once
// Byte helpers for the protocol tests.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "protocol/types.h"

namespace livekit_protocol::testing {

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The separator goes before each byte except the first, so {0x0a, 0x00} gives "0a 00" and empty
// input gives an empty string.
inline std::string hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

}  // namespace livekit_protocol::testing
