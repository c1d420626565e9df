/*
 * Reads and writes a trickled ICE candidate as JSON. Reading accepts an object or a three-element
 * array, brings both to the same three pointers and checks them once; bad input gives nullopt, not
 * an exception.
 */
#include "rtc_engine/ice_candidate_json.h"

#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

namespace livekit::rtc_engine {

std::optional<IceCandidateJson> read_ice_candidate_json(std::string_view text) {
  // Keys given twice are refused: the parser's callback counts the top-level keys.
  std::map<std::string, int> seen;
  bool twice = false;
  // Depth 1 is a key of the outermost object, so repeats inside nested values don't count. The
  // parser alone would accept a repeated key silently.
  nlohmann::json::parser_callback_t count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string())
      if (++seen[parsed.get<std::string>()] > 1) twice = true;
    return true;
  };
  auto json = nlohmann::json::parse(text.begin(), text.end(), count, false);
  if (json.is_discarded() || twice) return std::nullopt;
  const nlohmann::json *mid = nullptr, *index = nullptr, *line = nullptr;
  if (json.is_object()) {
    auto find = [&](const char* key) -> const nlohmann::json* {
      auto it = json.find(key);
      return it == json.end() ? nullptr : &*it;
    };
    mid = find("sdpMid");
    index = find("sdpMLineIndex");
    line = find("candidate");
  } else if (json.is_array() && json.size() == 3) {
    mid = &json[0];
    index = &json[1];
    line = &json[2];
  }
  if (!mid || !index || !line || !mid->is_string() || !line->is_string() || !index->is_number_integer())
    return std::nullopt;
  // The check precedes the narrowing cast: 2147483647 and -1 pass, 2147483648 is refused. Unsigned
  // values are compared as such, since a huge one read as int64_t could turn negative.
  if (index->is_number_unsigned() ? index->get<uint64_t>() > uint64_t(INT32_MAX)
                                  : (index->get<int64_t>() < INT32_MIN || index->get<int64_t>() > INT32_MAX))
    return std::nullopt;
  return IceCandidateJson{mid->get<std::string>(), static_cast<int32_t>(index->get<int64_t>()), line->get<std::string>()};
}

// Built by hand because a default nlohmann object sorts its keys and would put "candidate" first;
// dump() still quotes and escapes each string.
std::string write_ice_candidate_json(const IceCandidateJson& c) {
  // Compact, keys in this order: what the server and other clients expect of the JSON form.
  return "{\"sdpMid\":" + nlohmann::json(c.sdp_mid).dump() + ",\"sdpMLineIndex\":" + std::to_string(c.sdp_mline_index) +
         ",\"candidate\":" + nlohmann::json(c.candidate).dump() + "}";
}

}  // namespace livekit::rtc_engine
