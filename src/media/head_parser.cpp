/*
 * Turns bytes that arrive in pieces of any size into a request line and header lines. feed cuts
 * the input at each LF, gathers a line split across calls in partial_, and hands each whole line
 * to end_line, which checks and stores it. Once the state has left NeedMore, no later feed or
 * finish changes it.
 */
#include "media/head_parser.h"

#include <cstring>
#include <utility>

namespace zorv_lib::media {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string trim_end(std::string line) {
  while (!line.empty() && is_space(line.back())) line.pop_back();
  return line;
}

}  // namespace

HeadParser::State HeadParser::feed(std::string_view bytes) {
  while (state_ == State::NeedMore && !bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1 : bytes.size();
    // Every byte counts toward the limit, so an endless line is refused as soon as it passes it.
    head_bytes_ += take;
    // Tested before the append, so partial_ stays within the limit: with 65,530 bytes counted, a
    // piece of 7 makes 65,537 and is refused.
    if (head_bytes_ > kLargestHead) return state_ = State::TooLarge;
    partial_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (lf) end_line(std::exchange(partial_, {}));
  }
  if (state_ == State::Complete && !bytes.empty()) bytes_after_head_ = true;
  return state_;
}

HeadParser::State HeadParser::finish() {
  if (state_ == State::NeedMore) state_ = State::Unfinished;
  return state_;
}

HeadParser::State HeadParser::end_line(std::string line) {
  // Checked on the whole line, not per piece, so a character split between two reads is not
  // refused.
  if (!is_valid_utf8(line)) return state_ = State::NotUtf8;
  // The first line is taken as the request line even when blank; only a later blank line ends the
  // head.
  if (!have_request_line_) {
    have_request_line_ = true;
    head_.request_line = std::move(line);
    return state_;
  }
  if (line == "\n" || line == "\r\n") return state_ = State::Complete;
  head_.header_lines.push_back(trim_end(std::move(line)));
  return state_;
}

bool is_valid_utf8(std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After E0, a second byte below A0 would be an overlong form.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else return false;
    // A sequence cut off by the end is invalid, and this keeps the reads below in bounds.
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

}  // namespace zorv_lib::media
