#pragma once
// Routes the library's log lines to an engine function, at or above the minimum severity that
// ZORV_WEBRTC_LOG chose when the sink was made.
//
// The sink is registered with the library only while the engine's log would keep its lines:
// any registered sink makes every library log call format its text, and a verbose one turns on
// the library's per-packet SCTP text dump, which costs most of a data channel's throughput.
#include <rtc_base/logging.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace livekit_ffi {

class LogSink final : public rtc::LogSink {
 public:
  using Fn = void (*)(std::string line, int severity);
  // Silences the library's own outputs (standard error, debug output); not yet registered.
  explicit LogSink(Fn fn);
  ~LogSink() override;

  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override;
  void OnLogMessage(const std::string& message) override;  // no severity: ignored

  // Registers the sink at its severity, or unregisters it. Never call from inside a log call.
  void set_active(bool active);
  bool active() const;
  rtc::LoggingSeverity min_severity() const { return min_severity_; }

 private:
  Fn fn_;
  rtc::LoggingSeverity min_severity_;
  mutable std::mutex mutex_;
  bool active_ = false;
};

// "info", "warning" and "error" exactly; anything else (or unset) lets every line through.
rtc::LoggingSeverity min_severity_for(const std::optional<std::string>& value);

std::unique_ptr<LogSink> new_log_sink(LogSink::Fn fn);

}  // namespace livekit_ffi
