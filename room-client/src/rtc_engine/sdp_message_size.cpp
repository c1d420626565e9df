/*
 * Scans an SDP line by line for the data channels' size limit and reduces whatever it finds to a
 * usable byte count.
 */
#include "rtc_engine/sdp_message_size.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace livekit::rtc_engine {

uint64_t negotiated_max_message_size(std::string_view sdp) {
  constexpr std::string_view kKey = "a=max-message-size:";
  constexpr uint64_t kCap = 64000;
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  while (!sdp.empty()) {
    auto eol = sdp.find('\n');
    auto line = trim(sdp.substr(0, eol));
    sdp = eol == std::string_view::npos ? std::string_view() : sdp.substr(eol + 1);
    if (!line.starts_with(kKey)) continue;
    auto rest = trim(line.substr(kKey.size()));
    // from_chars takes no leading plus, so "+1200" needs it removed to read as 1200.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return kCap;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The number must fill the rest of the line: "1200x", "-5" or a value beyond 64 bits gives
    // 64000.
    if (ec != std::errc() || end != rest.data() + rest.size()) return kCap;
    return std::min(value, kCap);
  }
  return kCap;
}

}  // namespace livekit::rtc_engine
