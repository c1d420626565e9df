#include "lib/termination_signals.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/exit_deadline.h"

namespace zorv_lib {
namespace {

int wake_fds[2] = {-1, -1};
std::atomic<bool> signalled{false};

// Only async-signal-safe calls here.
void on_signal(int sig) {
  if (signalled.exchange(true)) ::_exit(128 + sig);
  const char byte = static_cast<char>(sig);
  (void)!::write(wake_fds[1], &byte, 1);
}

}  // namespace

void exit_on_termination_signals(zorv_desktop::App& app) {
  if (::pipe(wake_fds) != 0) return;
  std::thread([&app] {
    ::pthread_setname_np(::pthread_self(), "zorv-signals");
    char byte;
    while (::read(wake_fds[0], &byte, 1) < 0) {
    }
    // Ended by the signal, as its sender expects, should the orderly end not finish in time.
    const int sig = static_cast<unsigned char>(byte);
    begin_bounded_exit(128 + sig, sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // A signal that comes while the program is still starting waits for its event loop.
    while (!QCoreApplication::instance()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app.exit(0);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace zorv_lib
