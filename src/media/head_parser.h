// The request head, taken from the bytes as they arrive: a request line and header lines,
// each ending in LF, closed by an empty line. A stream that ends before that line carries no
// request: a client that gave up half-way is never served a guess at what it meant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib::media {

// The largest head, request line and header lines and the closing empty line counted.
inline constexpr std::size_t kLargestHead = 65'536;

struct RequestHead {
  std::string request_line;               // with its line end
  std::vector<std::string> header_lines;  // trailing whitespace removed
};

class HeadParser {
 public:
  enum class State { NeedMore, Complete, TooLarge, NotUtf8, Unfinished };

  // Takes in what arrived; the bytes after the head are left unread (a request body is never
  // read). Returns the state after them.
  State feed(std::string_view bytes);
  // The stream ended. A head still without its empty line is Unfinished.
  State finish();

  State state() const { return state_; }
  // Bytes arrived after the head (a body or a second request), which were not read.
  bool bytes_after_head() const { return bytes_after_head_; }
  // Nothing at all arrived before the stream ended.
  bool nothing_read() const { return head_bytes_ == 0; }
  const RequestHead& head() const { return head_; }
  RequestHead take_head() { return std::move(head_); }

 private:
  State end_line(std::string line);

  State state_ = State::NeedMore;
  std::string partial_;
  std::size_t head_bytes_ = 0;
  bool have_request_line_ = false;
  bool bytes_after_head_ = false;
  RequestHead head_;
};

bool is_valid_utf8(std::string_view text);

}  // namespace zorv_lib::media
