/*
 * Builds the list of screens and windows the page may share, and reads back the ids it handed out.
 * Each capturer's list passes through add_share_sources, which relies on is_blank to settle
 * missing titles. Ids travel as decimal text, which parse_source_id turns into numbers again.
 */
#include "calls/share_sources.h"

#include <charconv>

namespace zorv_lib::calls {

namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The next code point of UTF-8 text; a malformed byte counts as a (non-blank) character.
char32_t next_code_point(std::string_view text, size_t& at) {
  const auto b = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the length. For E2 80 83 it is 3: the mask 0x0F leaves 2, and
  // two rounds of six bits give 0x2003, a white space.
  size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A stray lead byte or a sequence cut off by the end advances by one byte, so the loop in
  // is_blank always moves on and never reads past the text.
  if (length == 0 || at + length > text.size()) {
    ++at;
    return 0xFFFD;
  }
  char32_t c = length == 1 ? b : b & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return c;
}

}  // namespace

bool is_blank(std::string_view text) {
  for (size_t at = 0; at < text.size();)
    if (!white_space(next_code_point(text, at))) return false;
  return true;
}

std::optional<uint64_t> parse_source_id(std::string_view text) {
  // Only one "+" is dropped; in "++5" the second fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large: 18446744073709551616 is one past the range and gives
  // none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void add_share_sources(std::vector<ShareSource>& out, std::string_view kind,
                       const std::vector<livekit_ffi::DesktopSource>& listed) {
  size_t number = 0;
  for (const auto& source : listed) {
    // Counted before the blank check, so the numbers follow the list's positions: screens titled
    // "", "Main", "" become "1", "Main", "3".
    ++number;
    std::string title = source.title;
    if (is_blank(title)) {
      if (kind == "window") continue;
      title = std::to_string(number);
    }
    out.push_back({std::string(kind), std::to_string(static_cast<uint64_t>(source.id)), std::move(title)});
  }
}

std::vector<ShareSource> list_share_sources() {
  std::vector<ShareSource> out;
  for (auto [kind, type] : {std::pair<std::string_view, uint8_t>{"screen", 0}, {"window", 1}}) {
    auto capturer = livekit_ffi::new_desktop_capturer({.source_type = type, .include_cursor = true});
    // A failed capturer skips its own kind only; the other is still listed.
    if (!capturer) continue;
    add_share_sources(out, kind, capturer->get_source_list());
  }
  return out;
}

}  // namespace zorv_lib::calls
