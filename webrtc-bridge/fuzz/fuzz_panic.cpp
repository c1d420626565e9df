// The runtime's panic for fuzz builds, which link no runtime library: report and abort, so that
// libFuzzer records the input.
#include <cstdio>
#include <cstdlib>

#include "zorv_rt/check.h"

namespace zorv_rt {

[[noreturn]] void panic(std::string_view message, std::source_location where) {
  std::fprintf(stderr, "panicked at %s:%u: %.*s\n", where.file_name(), where.line(), static_cast<int>(message.size()),
               message.data());
  std::abort();
}

}  // namespace zorv_rt
