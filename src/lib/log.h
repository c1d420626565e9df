// The shell's loggers, one per module target ("zorv_lib", "zorv_lib::port", ...).
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace zorv_lib {

std::shared_ptr<spdlog::logger> log(std::string_view target);

}  // namespace zorv_lib
