// Text pieces of the records' text forms, in Rust's debug spelling.
#include <fmt/format.h>

#include "protocol/record_info.h"
#include "zorv_rt/debug_fmt.h"

namespace livekit_protocol::wire {

void text_str(std::string& out, std::string_view s) { zorv_rt::append_debug_str(out, s); }

// Copies the text piece by piece and puts kRedactedText in place of each password. With
// "a=ice-pwd:abc\r\nm=audio", the pieces are "a=ice-pwd:", the replacement, then "\r\nm=audio".
void text_sdp(std::string& out, std::string_view sdp) {
  // ICE passwords are credentials of the session: keep the attribute, hide its value.
  static constexpr std::string_view kAttr = "a=ice-pwd:";
  std::string shown;
  shown.reserve(sdp.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = sdp.find(kAttr, pos);
    if (at == std::string_view::npos) break;
    std::size_t value = at + kAttr.size();
    std::size_t end = sdp.find_first_of("\r\n", value);
    // A value on an unterminated last line reaches the end of the text and is hidden too.
    if (end == std::string_view::npos) end = sdp.size();
    shown.append(sdp.substr(pos, value - pos));
    shown.append(kRedactedText);
    // Resumes at the line break, which is copied with the next piece.
    pos = end;
  }
  shown.append(sdp.substr(pos));
  // Escaping comes last, because the search above needs the real line breaks.
  zorv_rt::append_debug_str(out, shown);
}

void text_f32(std::string& out, float v) { zorv_rt::append_debug_f32(out, v); }

// Bytes print as decimal numbers: {1, 255} gives "[1, 255]" and an empty vector "[]".
void text_bytes(std::string& out, const Bytes& b) {
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", b[i]);
  }
  out += ']';
}

void text_i64(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void text_u64(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace livekit_protocol::wire
