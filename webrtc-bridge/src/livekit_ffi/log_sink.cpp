/*
 * Forwards the library's log lines to a plain function, with the severity as an integer.
 * Construction fixes the minimum severity; set_active then registers or unregisters the sink, and
 * the destructor unregisters it so the library keeps no pointer to a destroyed object.
 */
#include "livekit_ffi/log_sink.h"

#include <zorv_rt/env.h>

namespace livekit_ffi {

LogSink::LogSink(Fn fn) : fn_(fn), min_severity_(min_severity_for(zorv_rt::env_var_once("ZORV_WEBRTC_LOG"))) {
  rtc::LogMessage::SetLogToStderr(false);
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
}

LogSink::~LogSink() { set_active(false); }

void LogSink::OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) {
  fn_(message, static_cast<int>(severity));
}

void LogSink::OnLogMessage(const std::string&) {}

void LogSink::set_active(bool active) {
  std::lock_guard lock(mutex_);
  // Repeated requests end here, so the sink is not registered twice and the destructor may run on
  // one that was never registered.
  if (active == active_) return;
  if (active)
    rtc::LogMessage::AddLogToStream(this, min_severity_);
  else
    rtc::LogMessage::RemoveLogToStream(this);
  active_ = active;
}

bool LogSink::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

rtc::LoggingSeverity min_severity_for(const std::optional<std::string>& value) {
  if (value == "info") return rtc::LS_INFO;
  if (value == "warning") return rtc::LS_WARNING;
  if (value == "error") return rtc::LS_ERROR;
  return rtc::LS_VERBOSE;
}

std::unique_ptr<LogSink> new_log_sink(LogSink::Fn fn) { return std::make_unique<LogSink>(fn); }

}  // namespace livekit_ffi
