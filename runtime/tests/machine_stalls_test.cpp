#include "zorv_test/machine_stalls.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This whole process held up for 200 ms, as a busy machine holds it up: the probe tells of it,
// and a stretch that begins just after it is still within its reach.
TEST(MachineStalls, AHeldUpProcessIsToldAndTheStretchAfterItIsWithinItsReach) {
  zorv_test::MachineStalls machine;
  std::this_thread::sleep_for(20ms);  // the probe has started
  const auto before = Clock::now();
  const pid_t self = getpid();
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    kill(self, SIGSTOP);
    usleep(200'000);
    kill(self, SIGCONT);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  const auto after = Clock::now();
  ASSERT_GE(after - before, 200ms);
  EXPECT_TRUE(machine.spoiled(before, after, 0ms)) << machine.describe(before);
  EXPECT_TRUE(machine.spoiled(after + 100ms, after + 200ms)) << machine.describe(before);
}

}  // namespace
