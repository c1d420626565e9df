#include "lib/exit_deadline.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lib/log.h"

namespace zorv_lib {
namespace {

std::atomic<bool> begun{false};

}  // namespace

void begin_bounded_exit(int status, std::string_view why, std::chrono::milliseconds limit) {
  if (begun.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The watchdog takes no lock another thread could hold: no logger, no stdio, no allocation.
  std::thread([deadline, status] {
    ::pthread_setname_np(::pthread_self(), "zorv-exit-limit");
    std::this_thread::sleep_until(deadline);
    static constexpr char kSaid[] = "zorv: the program did not end within its limit and was ended\n";
    (void)!::write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
    ::_exit(status);
  }).detach();
  log("zorv_lib")->info("the program ends ({}): it is gone within {} ms", why, limit.count());
}

}  // namespace zorv_lib
