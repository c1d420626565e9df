// Buffered line reads over a blocking socket, for the request head.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace zorv_lib::media {

class HeadReader {
 public:
  explicit HeadReader(int fd, std::size_t buffer_size = 8192) : fd_(fd), buffer_(buffer_size) {}

  // Reads up to and including the next LF, but at most `limit` bytes; an empty text means the
  // stream ended. Fails on a read error or time-out, and on bytes that are not valid UTF-8.
  std::expected<std::string, int> read_line(std::size_t limit);

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

bool is_valid_utf8(std::string_view text);

}  // namespace zorv_lib::media
