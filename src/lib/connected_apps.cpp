#include "lib/connected_apps.h"

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zorv_lib {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kExpected = "struct ConnectedApp";

// Parses strictly: a key repeated within one object fails the parse.
std::optional<Json> parse_without_repeated_keys(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  bool repeated = false;
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end: seen.pop_back(); break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default: break;
    }
    return true;
  };
  auto json = Json::parse(text, check, false);
  if (json.is_discarded() || repeated) return std::nullopt;
  return json;
}

bool text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool optional_text(const Json* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool whole(const Json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
  out = v.get<std::uint64_t>();
  return true;
}
bool optional_whole(const Json* v, std::optional<std::uint64_t>& out) {
  if (!v || v->is_null()) return true;
  std::uint64_t value;
  if (!whole(*v, value)) return false;
  out = value;
  return true;
}
bool text_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

std::optional<ConnectedApp> record(const Json& v) {
  ConnectedApp app;
  if (v.is_array()) {
    if (v.size() != 8) return std::nullopt;
    if (text(v[0], app.id) && text(v[1], app.name) && optional_text(&v[2], app.icon) &&
        optional_text(&v[3], app.program) && text_list(v[4], app.scopes) && whole(v[5], app.created) &&
        optional_whole(&v[6], app.last_used) && text(v[7], app.token_hash))
      return app;
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  auto at = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  for (const char* key : {"id", "name", "scopes", "created", "tokenHash"})
    if (!at(key)) return std::nullopt;
  if (text(*at("id"), app.id) && text(*at("name"), app.name) && optional_text(at("icon"), app.icon) &&
      optional_text(at("program"), app.program) && text_list(*at("scopes"), app.scopes) &&
      whole(*at("created"), app.created) && optional_whole(at("lastUsed"), app.last_used) &&
      text(*at("tokenHash"), app.token_hash))
    return app;
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<ConnectedApp>, std::string> parse_connected_apps(std::string_view text) {
  auto json = parse_without_repeated_keys(text);
  if (!json || !json->is_array()) return std::unexpected(std::string(kExpected));
  std::vector<ConnectedApp> apps;
  for (const auto& item : *json) {
    auto app = record(item);
    if (!app) return std::unexpected(std::string(kExpected));
    apps.push_back(std::move(*app));
  }
  return apps;
}

std::vector<ConnectedApp> read_connected_apps(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::ifstream file(folder / "connected-apps.json", std::ios::binary);
  if (!file) return {};
  std::stringstream text;
  text << file.rdbuf();
  return parse_connected_apps(text.str()).value_or(std::vector<ConnectedApp>{});
}

}  // namespace zorv_lib
