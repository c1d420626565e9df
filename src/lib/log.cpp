/*
 * Passes each target on to zorv_rt, which supplies the logger.
 */
#include "lib/log.h"

#include "zorv_rt/log.h"

namespace zorv_lib {

std::shared_ptr<spdlog::logger> log(std::string_view target) { return zorv_rt::logger(target); }

}  // namespace zorv_lib
