/*
 * Raises the process's soft limit on open file descriptors to its hard limit, which needs no
 * privilege, and returns the soft limit then in force, or 0 when it cannot be read.
 */
#include "lib/descriptor_limit.h"

#include "lib/log.h"

namespace zorv_lib {

rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur >= limit.rlim_max) return limit.rlim_cur;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log("zorv_lib")->debug("the descriptor limit stays at {}", before);
    return before;
  }
  log("zorv_lib")->debug("descriptor limit raised from {} to {}", before, limit.rlim_cur);
  return limit.rlim_cur;
}

}  // namespace zorv_lib
