#include "zorv_rt/select.h"

#include <random>

namespace zorv_rt::detail {

uint64_t select_random() {
  // xorshift64*: cheap, per thread, good enough to favour no branch.
  thread_local uint64_t state = std::random_device{}() | 1;
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 2685821657736338717ULL;
}

}  // namespace zorv_rt::detail
