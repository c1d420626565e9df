/*
 * Reads lines from a socket through a buffer that outlives each call. The bytes from begin_ to
 * end_ are received but not yet handed out, so whatever follows one line's LF starts the next, and
 * recv is called only when that range is empty.
 */
#include "media/head_reader.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace zorv_lib::media {

std::expected<std::string, int> HeadReader::read_line(std::size_t limit) {
  std::string line;
  while (line.size() < limit) {
    if (begin_ == end_) {
      ssize_t n;
      do n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(errno);
      // The stream ended: what was gathered is returned, possibly a last line without its LF.
      if (n == 0) break;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    // Only the bytes still allowed are searched: with a limit of 10 and 8 gathered, 2 are looked
    // at, and a later LF stays buffered.
    std::size_t want = std::min(end_ - begin_, limit - line.size());
    const char* start = buffer_.data() + begin_;
    const void* lf = std::memchr(start, '\n', want);
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : want;
    line.append(start, take);
    begin_ += take;
    if (lf) break;
  }
  // A limit that falls inside a multi-byte character also ends here, as the cut line is not valid.
  if (!is_valid_utf8(line)) return std::unexpected(EILSEQ);
  return line;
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
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else return false;
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

}  // namespace zorv_lib::media
