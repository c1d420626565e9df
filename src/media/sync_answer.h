// What the program needs to know of a homeserver's sync answer to hold the page's poll: whether
// it carries anything but the next position and the device's key counts, and those counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv_lib::media {

struct SyncAnswerGist {
  // Nothing happened: every section of the answer is empty.
  bool idle = false;
  std::string next_batch;
  // The device's one-time key count and unused fallback key types, as one canonical text:
  // equal texts, equal counts.
  std::string key_counts;
};

// The gist of a sync answer's body, or nothing where it is not a sync answer (no JSON object,
// no next position) or too large for an idle one: a large answer is never held, so it is not
// read either.
std::optional<SyncAnswerGist> sync_answer_gist(std::span<const std::uint8_t> body);

// The sync address `url` asking from `position`, with the server's wait set to `timeout`.
std::string sync_at_position(std::string_view url, std::string_view position, std::chrono::milliseconds timeout);

}  // namespace zorv_lib::media
