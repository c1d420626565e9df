#pragma once
// The lines some log targets write while a LogLines lives, at `level` and above; every line
// (theirs and the others') still goes on to the output it went to before, so a failed test
// shows the whole log.
//
//   zorv_test::LogLines log({"libwebrtc"});
//   start_the_call();
//   EXPECT_TRUE(eventually([&] { return log.has("because of SetEncoderSelector"); }));
//
// It takes the place of the one output every logger writes through, which is swapped under the
// lock its writers hold. A sink pushed onto a logger's own list instead races the threads that
// write into that logger meanwhile (the library's and the session's threads write until their
// objects end): the list is not guarded, and a sink taken off it can be called while it is
// destroyed.
//
// Threads: made and destroyed on the test's thread; the queries may come from any thread.
// Captures nest: the inner one hands every line on to the outer one.
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorv_rt/log.h"
#include "zorv_rt/log_control.h"

namespace zorv_test {

struct LogLine {
  std::chrono::system_clock::time_point at;
  spdlog::level::level_enum level;
  std::string target;
  std::string text;  // the message alone, without time, level or target
};

class LogLines {
 public:
  explicit LogLines(std::initializer_list<std::string_view> targets,
                    spdlog::level::level_enum level = spdlog::level::debug)
      : sink_(std::make_shared<Sink>()) {
    for (auto target : targets) {
      auto log = zorv_rt::logger(target);
      raised_.emplace_back(log, log->level());
      log->set_level(level);
      sink_->targets.emplace_back(target);
    }
    sink_->next = zorv_rt::set_log_sink(sink_);
  }
  ~LogLines() {
    zorv_rt::set_log_sink(sink_->next);
    for (auto& [log, previous] : raised_) log->set_level(previous);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // The texts of the lines so far that contain `text`.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> found;
    for (auto& line : lines())
      if (line.text.find(text) != std::string::npos) found.push_back(std::move(line.text));
    return found;
  }
  bool has(std::string_view text) const { return !with(text).empty(); }
  // A line so far at `level` that contains `text`.
  bool has(spdlog::level::level_enum level, std::string_view text) const {
    for (const auto& line : lines())
      if (line.level == level && line.text.find(text) != std::string::npos) return true;
    return false;
  }
  // Runs `action` once, on the thread that logs it, at the first line of these targets from now
  // on that contains `text`: so a test can act while the operation that logged is in the middle
  // of its work. The action runs while every logger waits for it: it must neither log nor wait
  // for a thread that does. One action at a time.
  void on_first(std::string text, std::function<void()> action) {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->when_text = std::move(text);
    sink_->when_action = std::move(action);
  }
  // The action of on_first() has run.
  bool acted() const { return sink_->acted.load(); }
  // The levels of the lines so far that contain `text`.
  std::vector<spdlog::level::level_enum> levels_of(std::string_view text) const {
    std::vector<spdlog::level::level_enum> found;
    for (const auto& line : lines())
      if (line.text.find(text) != std::string::npos) found.push_back(line.level);
    return found;
  }

 private:
  // Called under the root output's lock, one line at a time.
  struct Sink final : spdlog::sinks::sink {
    std::vector<std::string> targets;
    spdlog::sink_ptr next;
    mutable std::mutex lines_mutex;
    std::vector<LogLine> lines;
    std::string when_text;               // guarded by lines_mutex, as is the action
    std::function<void()> when_action;  // taken out when it runs
    std::atomic<bool> acted{false};

    void log(const spdlog::details::log_msg& msg) override {
      const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
      for (const auto& t : targets)
        if (t == target) {
          std::string text(msg.payload.data(), msg.payload.size());
          std::function<void()> act;
          {
            std::lock_guard lock(lines_mutex);
            if (when_action && text.find(when_text) != std::string::npos) act = std::exchange(when_action, nullptr);
            lines.push_back({msg.time, msg.level, t, std::move(text)});
          }
          if (act) {
            act();
            acted.store(true);
          }
          break;
        }
      next->log(msg);
    }
    void flush() override { next->flush(); }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  };

  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> raised_;
};

}  // namespace zorv_test
