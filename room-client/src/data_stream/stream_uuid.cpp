/*
 * Draws 16 random bytes from the kernel, marks them as a version 4 UUID and prints them as hex.
 */
#include "data_stream/stream_uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "zorv_rt/check.h"

namespace livekit::data_stream {

std::string new_stream_id() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    // A signal may interrupt the call and it may return fewer bytes than asked, so the loop
    // continues from what it has.
    if (n < 0 && errno == EINTR) continue;
    ZORV_CHECK(n > 0, std::string("could not retrieve random bytes for uuid: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  // Fixes the version and variant bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace livekit::data_stream
