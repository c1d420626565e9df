/*
 * Decides whether a URL may be opened, by matching it against the JSON entries of two scopes.
 * check_open_url turns each entry into an OpenerEntry with read_entry, and entry_matches compares
 * the application and then the URL through the glob matcher opener_pattern_matches. All denied
 * entries of both scopes are tried before any allowed one, so a denial wins whatever the order of
 * the entries. Without a match the URL is refused.
 */
#include "zorv_lib/config/scopes.h"

#include <fmt/format.h>

namespace zorv_lib::config {
namespace {

bool same_char(char a, char b) {
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  return a == b || (slash(a) && slash(b));
}

// Length of the class at p[0] == '[' (up to and including "]"), or 0 when it is not closed.
std::size_t class_len(std::string_view p) {
  std::size_t j = 1;
  if (j < p.size() && p[j] == '!') ++j;
  // A "]" straight after "[" or "[!" is a member of the class, not its end: "[]a]" has length 4,
  // while "[]" is not closed.
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j + 1 : 0;
}

bool class_matches(std::string_view cls, char c) {
  std::string_view body = cls.substr(1, cls.size() - 2);
  bool negated = false;
  if (!body.empty() && body[0] == '!') {
    negated = true;
    body.remove_prefix(1);
  }
  bool in = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A dash forms a range only with a character on both sides, so in "[a-]" it stands for itself.
    if (i + 2 < body.size() && body[i + 1] == '-') {
      in = in || (c >= body[i] && c <= body[i + 2]);
      i += 2;
    } else {
      in = in || same_char(body[i], c);
    }
  }
  return in != negated;
}

// The entry's "url" and optional "app" members; nothing when it does not fit the entry type.
struct OpenerEntry {
  std::string url;
  std::optional<std::string> app;
};
std::optional<OpenerEntry> read_entry(const nlohmann::json& v) {
  if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) return std::nullopt;
  OpenerEntry e{v["url"].get<std::string>(), std::nullopt};
  if (v.contains("app") && v["app"].is_string()) e.app = v["app"].get<std::string>();
  return e;
}

bool entry_matches(const OpenerEntry& e, std::string_view url, std::optional<std::string_view> app) {
  // An entry with an application and a request without one do not match, nor the other way round.
  // This holds for denied and allowed entries alike.
  if (e.app.has_value() != app.has_value()) return false;
  if (app && *e.app != *app) return false;
  return opener_pattern_matches(e.url, url);
}

}  // namespace

// Matches the whole of s, going back only to the latest star. For "a*bc" and "abxbc" the star
// first takes nothing and "b" fits, but "c" fails at "x"; the star then takes one character more
// at each retry until "bc" fits the end. A star also runs across slashes.
bool opener_pattern_matches(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = pi++;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      bool ok = false;
      std::size_t step = 1;
      if (p[pi] == '?') {
        ok = true;
      } else if (p[pi] == '[' && class_len(p.substr(pi)) > 0) {
        step = class_len(p.substr(pi));
        ok = class_matches(p.substr(pi, step), s[si]);
      } else {
        // A "[" that is never closed ends up here and is compared as a plain character.
        ok = same_char(p[pi], s[si]);
      }
      if (ok) {
        pi += step;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Text left in the pattern after its trailing stars means that s was too short.
  return pi == p.size();
}

std::expected<void, std::string> check_open_url(const CommandScope& command_scope, const CommandScope& plugin_scope,
                                                std::string_view url, std::optional<std::string_view> with_app) {
  auto refused = [&] {
    return with_app ? fmt::format("Not allowed to open url {} with {}", url, *with_app)
                    : fmt::format("Not allowed to open url {}", url);
  };
  for (const auto* scope : {&command_scope, &plugin_scope})
    for (const auto& v : scope->denied) {
      auto e = read_entry(v);
      // A malformed entry ends the check with an error instead of being skipped, so a broken
      // denial cannot go unnoticed.
      if (!e) return std::unexpected(std::string("an opener scope entry is not {\"url\": <text>}"));
      if (entry_matches(*e, url, with_app)) return std::unexpected(refused());
    }
  for (const auto* scope : {&command_scope, &plugin_scope})
    for (const auto& v : scope->allowed) {
      auto e = read_entry(v);
      if (!e) return std::unexpected(std::string("an opener scope entry is not {\"url\": <text>}"));
      if (entry_matches(*e, url, with_app)) return {};
    }
  return std::unexpected(refused());
}

}  // namespace zorv_lib::config
