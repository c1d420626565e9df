#pragma once
// The lines one log target writes while a LogLines lives, at debug level and above (its other
// sinks show them too meanwhile).
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_rt/log.h"

namespace livekit::test_support {

class LogLines {
 public:
  explicit LogLines(std::string_view target)
      : log_(zorv_rt::logger(target)), previous_(log_->level()), sink_(std::make_shared<Sink>()) {
    log_->sinks().push_back(sink_);
    log_->set_level(spdlog::level::debug);
  }
  ~LogLines() {
    log_->set_level(previous_);
    auto& sinks = log_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines so far that contain `text`.
  std::vector<std::string> with(std::string_view text) const {
    std::lock_guard lock(sink_->lines_mutex);
    std::vector<std::string> found;
    for (const auto& l : sink_->lines)
      if (l.find(text) != std::string::npos) found.push_back(l);
    return found;
  }
  bool has(std::string_view text) const { return !with(text).empty(); }
  // The levels of the lines so far that contain `text`.
  std::vector<spdlog::level::level_enum> levels_of(std::string_view text) const {
    std::lock_guard lock(sink_->lines_mutex);
    std::vector<spdlog::level::level_enum> found;
    for (std::size_t i = 0; i < sink_->lines.size(); ++i)
      if (sink_->lines[i].find(text) != std::string::npos) found.push_back(sink_->levels[i]);
    return found;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::vector<spdlog::level::level_enum> levels;  // of each line
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
      levels.push_back(msg.level);
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> log_;
  spdlog::level::level_enum previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace livekit::test_support
