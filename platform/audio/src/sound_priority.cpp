#include "zorv_platform/audio/sound_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zorv_platform::audio {

namespace {
// Low in the real-time range: above every ordinary thread, below the kernel's own and a sound
// server's (rtkit gives clients at most 20).
constexpr int kRealTimeLevel = 5;
constexpr int kRaisedNice = -11;
}  // namespace

SoundPriority raise_to_sound_priority() {
  sched_param param{};
  param.sched_priority = kRealTimeLevel;
  // On Linux the scheduler calls name threads: 0 is the calling one.
  if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return SoundPriority::real_time;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRaisedNice) == 0) return SoundPriority::raised;
  return SoundPriority::unchanged;
}

}  // namespace zorv_platform::audio
