/*
 * Hands out a stream's content piece by piece, or gathered into one string, from the channel its
 * sender fills. Both ways of reading go through the same step, which remembers when the stream has
 * ended, so read_all returns only what earlier next calls have not taken.
 */
#include "data_stream/stream_reader.h"

namespace livekit::data_stream {

boost::asio::awaitable<std::optional<StreamItem>> StreamReader::next() {
  if (ended_) co_return std::nullopt;
  auto item = co_await rx_.recv();
  // An error also ends the stream: it is returned once, and later calls give nullopt without
  // touching the channel.
  if (!item || !item->has_value()) ended_ = true;
  co_return item;
}

boost::asio::awaitable<std::expected<std::string, DataStreamError>> StreamReader::read_all(std::size_t limit) {
  std::string out;
  for (;;) {
    auto item = co_await next();
    if (!item) break;
    if (!item->has_value()) co_return std::unexpected(item->error());
    const auto& bytes = item->value();
    // The total never exceeds `limit`, so the subtraction cannot wrap, whereas adding the sizes
    // could. With limit 10 and 8 bytes held, a 3-byte piece is refused because 3 > 2.
    if (bytes.size() > limit - out.size()) {
      ended_ = true;
      rx_.close();
      co_return std::unexpected(DataStreamError(DataStreamError::Kind::PayloadTooLarge));
    }
    out.append(bytes.begin(), bytes.end());
  }
  // Checked on the joined content, since a piece may end in the middle of a character.
  if (info_.is_text) {
    if (auto at = utf8_error_offset(out))
      co_return std::unexpected(
          DataStreamError(DataStreamError::Kind::Utf8, "invalid utf-8 sequence at byte " + std::to_string(*at)));
  }
  co_return out;
}

// Decodes each sequence and reports the offset of its lead byte, even when a later byte is at
// fault. E2 82 AC gives 2, then 0x82, then 0x20AC, which is valid for three bytes.
std::optional<std::size_t> utf8_error_offset(std::string_view text) {
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses values that fit a shorter form, surrogates and anything past 0x10FFFF; E0 80 80
    // decodes to 0 and fails as overlong.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace livekit::data_stream
