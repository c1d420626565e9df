#include "zorv_desktop/detached_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

extern "C" char** environ;

namespace zorv_desktop {
namespace {

// The descriptor that carries an exec failure back; it closes by itself when the exec works.
constexpr int kReportFd = 3;
constexpr std::chrono::milliseconds kExecLimit{10'000};

// In the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_alone(const char* path, char* const* argv, int report) {
  if (report != kReportFd) {
    if (::dup2(report, kReportFd) < 0) ::_exit(127);
  }
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  ::close_range(kReportFd + 1, ~0U, 0);
  // The engine ignores or blocks signals the new program expects in their usual state.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
  ::execve(path, argv, environ);
  int error = errno;
  [[maybe_unused]] auto written = ::write(kReportFd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::expected<void, std::string> start_detached(const std::string& path, const std::vector<std::string>& args) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(fmt::format("no pipe: {}", std::strerror(errno)));
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(fmt::format("no new process: {}", std::strerror(error)));
  }
  if (middle == 0) {
    // The middle process ends at once, so the program is nobody's child here and is reaped by
    // the system.
    ::close(report[0]);
    ::setsid();
    pid_t program = ::fork();
    if (program == 0) exec_alone(path.c_str(), argv.data(), report[1]);
    ::_exit(program < 0 ? 1 : 0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(report[0]);
    return std::unexpected(std::string("no new process"));
  }
  // The pipe ends when the program's exec closes its end, or brings why the exec failed.
  int error = 0;
  ssize_t got = -1;
  auto deadline = std::chrono::steady_clock::now() + kExecLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{report[0], POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (polled > 0) got = ::read(report[0], &error, sizeof error);
    if (polled >= 0 || errno != EINTR || left.count() <= 0) break;
  }
  ::close(report[0]);
  if (got < 0) return std::unexpected(fmt::format("{} did not start in time", path));
  if (got == static_cast<ssize_t>(sizeof error))
    return std::unexpected(fmt::format("{} could not be started: {}", path, std::strerror(error)));
  return {};
}

}  // namespace zorv_desktop
