#pragma once
// The ZORV_LOG filter: comma-separated directives ("level", "module", "module=level"),
// optionally followed by "/regex" that a message must match.
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_rt {

// Ordered from quietest to most verbose, so "a <= b" means b lets through at least a.
enum class LogLevel { off, error, warn, info, debug, trace };

struct LogDirective {
  std::optional<std::string> name;  // empty: every target
  LogLevel level;
};

class LogFilter {
 public:
  LogFilter();  // errors only

  // The most verbose level a target may log: its longest matching directive decides.
  LogLevel level_for(std::string_view target) const;
  bool enabled(LogLevel level, std::string_view target) const { return level != LogLevel::off && level <= level_for(target); }
  // Whether a formatted message passes the trailing regex (always, without one).
  bool matches(std::string_view message) const;
  // The most verbose level of any directive.
  LogLevel max_level() const;

  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  friend struct LogFilterParse;
  friend struct LogFilterBuilder;
  std::vector<LogDirective> directives_;  // sorted by name length, shortest first
  std::optional<std::regex> regex_;
};

struct LogFilterParse {
  LogFilter filter;
  // One text per skipped directive, e.g. "invalid logging spec 'x'"; the caller prints
  // each as "warning: {}, ignoring it".
  std::vector<std::string> errors;
};

LogFilterParse parse_log_filter(std::string_view spec);

}  // namespace zorv_rt
