#pragma once
// Routes the library's log lines to an engine function, at or above the minimum severity that
// ZORV_WEBRTC_LOG chose when the sink was made.
#include <rtc_base/logging.h>

#include <memory>
#include <optional>
#include <string>

namespace livekit_ffi {

class LogSink final : public rtc::LogSink {
 public:
  using Fn = void (*)(std::string line, int severity);
  explicit LogSink(Fn fn);
  ~LogSink() override;

  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override;
  void OnLogMessage(const std::string& message) override;  // no severity: ignored

 private:
  Fn fn_;
};

// "info", "warning" and "error" exactly; anything else (or unset) lets every line through.
rtc::LoggingSeverity min_severity_for(const std::optional<std::string>& value);

std::unique_ptr<LogSink> new_log_sink(LogSink::Fn fn);

}  // namespace livekit_ffi
