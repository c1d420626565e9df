#pragma once
// One spdlog logger per target (a module path such as "zorv_lib::ipc" or "libwebrtc").
//
//   zorv_rt::logger("zorv_call::session")->info("joined {}", room);
//
// Loggers made before init_logging() log errors only; init_logging() re-levels them.
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace zorv_rt {

// The logger of `target`, made on first use. Thread-safe; callers may keep the pointer.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Reads ZORV_LOG (the filter) and ZORV_LOG_STYLE ("always", "never", else by terminal) and
// applies them to every logger. Only the first call in a process has an effect.
void init_logging();

}  // namespace zorv_rt
