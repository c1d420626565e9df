/*
 * Turns a spec such as `net=debug,warn/timeout` into a filter: directives separated by commas,
 * then an optional regex for messages. The builder merges directives with the same name and sorts
 * them by name length, and `level_for` relies on that order to let the longest matching prefix
 * win. A bad directive or regex is reported and skipped while the rest still applies, but a second
 * slash rejects the whole spec and leaves the default filter.
 */
#include "zorv_rt/log_filter.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace zorv_rt {
namespace {

// The index of a name is cast to `LogLevel`, so the order must match the enum's values. The names
// must be lower case, as only the input is lowered before comparing.
constexpr std::array<std::string_view, 6> kLevelNames = {"off", "error", "warn", "info", "debug", "trace"};

std::optional<LogLevel> parse_level(std::string_view text) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    auto name = kLevelNames[i];
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
      return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty parts: `a=` gives `a` and an empty part, and an empty string gives one empty part,
// so the result has at least one element.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

// Builds a filter from parsed directives; a later directive for the same name replaces
// the earlier one.
struct LogFilterBuilder {
  std::vector<LogDirective> directives;
  std::optional<std::regex> regex;

  void add(LogDirective d) {
    auto same = std::find_if(directives.begin(), directives.end(), [&](auto& e) { return e.name == d.name; });
    if (same != directives.end())
      *same = std::move(d);
    else
      directives.push_back(std::move(d));
  }

  LogFilter build() && {
    LogFilter f;
    // With no directives the constructor's default stays, so a spec with only a regex still lets
    // errors through.
    if (!directives.empty()) {
      std::stable_sort(directives.begin(), directives.end(), [](auto& a, auto& b) {
        return (a.name ? a.name->size() : 0) < (b.name ? b.name->size() : 0);
      });
      f.directives_ = std::move(directives);
    }
    f.regex_ = std::move(regex);
    return f;
  }
};

LogFilter::LogFilter() : directives_{{std::nullopt, LogLevel::error}} {}

LogLevel LogFilter::level_for(std::string_view target) const {
  // Walks from the longest name to the shortest. With `net=warn,net::tcp=trace`, the target
  // `net::tcp::conn` gets trace and `net::udp` gets warn. The prefix is plain text, so `net`
  // matches `network` too. A directive without a name has length 0 and comes last here, as the
  // fallback.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it)
    if (!it->name || target.starts_with(*it->name)) return it->level;
  return LogLevel::off;
}

bool LogFilter::matches(std::string_view message) const {
  return !regex_ || std::regex_search(message.begin(), message.end(), *regex_);
}

LogLevel LogFilter::max_level() const {
  LogLevel max = LogLevel::off;
  for (auto& d : directives_) max = std::max(max, d.level);
  return max;
}

LogFilterParse parse_log_filter(std::string_view spec) {
  LogFilterParse out;
  LogFilterBuilder builder;
  auto parts = split(spec, '/');
  if (parts.size() > 2) {
    out.errors.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
    return out;
  }
  for (auto raw : split(parts[0], ',')) {
    auto s = trim(raw);
    if (s.empty()) continue;
    auto kv = split(s, '=');
    // A lone word is a level if it reads as one, otherwise a target: `debug` sets the fallback
    // level, `net` turns on everything for that target.
    if (kv.size() == 1) {
      if (auto level = parse_level(kv[0]))
        builder.add({std::nullopt, *level});
      else
        builder.add({std::string(kv[0]), LogLevel::trace});
    } else if (kv.size() == 2) {
      auto level_text = trim(kv[1]);
      if (level_text.empty()) {
        builder.add({std::string(kv[0]), LogLevel::trace});
      } else if (auto level = parse_level(level_text)) {
        builder.add({std::string(kv[0]), *level});
      } else {
        out.errors.push_back(fmt::format("invalid logging spec '{}'", level_text));
      }
    } else {
      out.errors.push_back(fmt::format("invalid logging spec '{}'", s));
    }
  }
  if (parts.size() == 2) {
    try {
      // If the pattern does not compile, the regex stays unset and messages are not filtered by
      // text.
      builder.regex.emplace(std::string(parts[1]), std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error& e) {
      out.errors.push_back(fmt::format("invalid regex filter - {}", e.what()));
    }
  }
  out.filter = std::move(builder).build();
  return out;
}

}  // namespace zorv_rt
