#pragma once
// Lower-level control of the loggers behind zorv_rt::logger(), for the logging set-up
// and for tests that capture log lines.
#include <spdlog/common.h>

#include "zorv_rt/log_filter.h"

namespace zorv_rt {

// Applies `filter` to every logger, existing and future.
void apply_log_filter(LogFilter filter);

// Sends every logger's lines to `sink` (after the filter's regex) instead of standard error,
// and answers the output it replaces, so a capture can put it back. A null sink restores
// standard error. The swap happens under the lock every write holds: no line is written into
// an output after it was swapped out.
spdlog::sink_ptr set_log_sink(spdlog::sink_ptr sink);

spdlog::level::level_enum to_spdlog_level(LogLevel level);

}  // namespace zorv_rt
