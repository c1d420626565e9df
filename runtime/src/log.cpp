/*
 * Hands out one spdlog logger per target, all writing through one shared sink. A message passes
 * two gates: its logger's level, then the message regex inside the sink. The registry keeps the
 * loggers together with the current filter, so that a logger made later starts at the right level.
 * `init_logging` reads the filter and the colour choice from the environment once; until then the
 * default filter applies.
 */
#include "zorv_rt/log.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "zorv_rt/env.h"
#include "zorv_rt/log_control.h"

namespace zorv_rt {
namespace {

// The one sink every logger writes to: applies the filter's message regex, then forwards
// to the current output (standard error unless a test replaced it).
class RootSink final : public spdlog::sinks::sink {
 public:
  RootSink() : out_(std::make_shared<spdlog::sinks::stderr_color_sink_mt>()) { configure(out_); }

  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mu_);
    if (!filter_.matches(std::string_view(msg.payload.data(), msg.payload.size()))) return;
    out_->log(msg);
  }
  void flush() override {
    std::lock_guard lock(mu_);
    out_->flush();
  }
  // Both setters do nothing, so a formatter set through any one logger cannot change the layout
  // that all of them share.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void set_filter(const LogFilter& f) {
    std::lock_guard lock(mu_);
    filter_ = f;
  }
  // Returns the previous output so that the caller can put it back. Null installs a new standard
  // error sink in the remembered colour mode; a sink passed in keeps its own formatter.
  spdlog::sink_ptr set_output(spdlog::sink_ptr out) {
    std::lock_guard lock(mu_);
    if (!out) {
      out = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode_);
      configure(out);
    }
    std::swap(out_, out);
    return out;
  }
  void set_color_mode(spdlog::color_mode mode) {
    std::lock_guard lock(mu_);
    // Remembered even when a replacement output is in place, so a later return to standard error
    // still uses it.
    mode_ = mode;
    if (auto* c = dynamic_cast<spdlog::sinks::stderr_color_sink_mt*>(out_.get())) c->set_color_mode(mode);
  }

 private:
  static void configure(const spdlog::sink_ptr& s) {
    s->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n] %v",
                                                                 spdlog::pattern_time_type::utc));
  }

  std::mutex mu_;
  LogFilter filter_;
  spdlog::color_mode mode_ = spdlog::color_mode::automatic;
  spdlog::sink_ptr out_;
};

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  LogFilter filter;
  std::shared_ptr<RootSink> sink = std::make_shared<RootSink>();
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: loggers may log during exit
  return *r;
}

}  // namespace

spdlog::level::level_enum to_spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::off: return spdlog::level::off;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  {
    std::shared_lock lock(r.mu);
    if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  }
  std::unique_lock lock(r.mu);
  // Looks again, because another thread may have added the same target between the shared and the
  // exclusive lock.
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  l->set_level(to_spdlog_level(r.filter.level_for(target)));
  r.loggers.emplace(std::string(target), l);
  return l;
}

void apply_log_filter(LogFilter filter) {
  auto& r = registry();
  // Held over the whole update: a logger created at the same time is either already in the map and
  // updated here, or created afterwards from the new filter.
  std::unique_lock lock(r.mu);
  r.sink->set_filter(filter);
  for (auto& [target, l] : r.loggers) l->set_level(to_spdlog_level(filter.level_for(target)));
  r.filter = std::move(filter);
}

spdlog::sink_ptr set_log_sink(spdlog::sink_ptr sink) { return registry().sink->set_output(std::move(sink)); }

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto style = env_var("ZORV_LOG_STYLE");
    auto& r = registry();
    // An unset variable compares unequal to both words, so it leaves the colour mode automatic, as
    // does any other value.
    if (style == "always")
      r.sink->set_color_mode(spdlog::color_mode::always);
    else if (style == "never")
      r.sink->set_color_mode(spdlog::color_mode::never);
    auto parsed = parse_log_filter(env_var("ZORV_LOG").value_or(""));
    for (auto& e : parsed.errors) std::fprintf(stderr, "warning: %s, ignoring it\n", e.c_str());
    apply_log_filter(std::move(parsed.filter));
  });
}

}  // namespace zorv_rt
