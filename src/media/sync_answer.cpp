#include "media/sync_answer.h"

#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include <array>

namespace zorv_lib::media {
namespace {

// An idle answer is a few hundred bytes; one with events in it is never held.
constexpr std::size_t kLargestIdleAnswer = 64u << 10;

constexpr std::array<std::string_view, 3> kKeyCountFields = {
    "device_one_time_keys_count", "device_unused_fallback_key_types",
    "org.matrix.msc2732.device_unused_fallback_key_types"};

bool is_key_count_field(std::string_view key) {
  for (auto field : kKeyCountFields)
    if (key == field) return true;
  return false;
}

// A section with nothing in it: only empty lists and objects, however deep ("rooms": {"join": {}}).
bool empty_section(const nlohmann::json& value) {
  if (value.is_array()) return value.empty();
  if (!value.is_object()) return false;
  for (const auto& [key, inner] : value.items())
    if (!empty_section(inner)) return false;
  return true;
}

}  // namespace

std::optional<SyncAnswerGist> sync_answer_gist(std::span<const std::uint8_t> body) {
  if (body.size() > kLargestIdleAnswer) return std::nullopt;
  const auto answer = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  const auto position = answer.find("next_batch");
  if (position == answer.end() || !position->is_string() || position->get_ref<const std::string&>().empty())
    return std::nullopt;
  SyncAnswerGist gist{.idle = true, .next_batch = position->get<std::string>()};
  auto counts = nlohmann::json::object();
  for (const auto& [key, value] : answer.items()) {
    if (key == "next_batch") continue;
    if (is_key_count_field(key)) {
      counts[key] = value;
    } else if (!empty_section(value)) {
      gist.idle = false;
    }
  }
  // Keys sorted, one spelling: the same counts always give the same text.
  gist.key_counts = counts.dump();
  return gist;
}

std::string sync_at_position(std::string_view url, std::string_view position, std::chrono::milliseconds timeout) {
  boost::urls::url asked(url);
  asked.params().set("since", position);
  asked.params().set("timeout", std::to_string(timeout.count()));
  return std::string(asked.buffer());
}

}  // namespace zorv_lib::media
