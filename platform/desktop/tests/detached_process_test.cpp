// A program started apart from this one: it runs with its arguments, holds none of this
// process's descriptors, is not this process's child, and a missing program is an error.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "zorv_desktop/detached_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path scratch() {
  auto dir = fs::temp_directory_path() / ("zorv-detached-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// The file's text once it has `lines` lines, waiting up to 10 s.
std::string lines_of(const fs::path& file, std::size_t lines) {
  std::string text;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
  }
  return text;
}

TEST(DetachedProcess, RunsWithItsArgumentsAndIsNotOurChild) {
  auto dir = scratch();
  auto out = dir / "args";
  ASSERT_TRUE(zorv_desktop::start_detached("/bin/sh", {"-c", "printf '%s\\n' \"$0\" \"$1\" > \"$2\"", "a b", "c", out.string()}));
  EXPECT_EQ(lines_of(out, 2), "a b\nc\n");
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  fs::remove_all(dir);
}

TEST(DetachedProcess, HoldsNoneOfOurDescriptors) {
  // A pipe whose write end this process leaves open across exec, as the engine's sockets are.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto dir = scratch();
  auto out = dir / "fds";
  ASSERT_TRUE(zorv_desktop::start_detached(
      "/bin/sh", {"-c",
                  "ls /proc/$$/fd > \"$0.part\"; echo $$ >> \"$0.part\"; mv \"$0.part\" \"$0\"; "
                  "exec sleep 20 </dev/null >/dev/null 2>&1",
                  out.string()}));
  ::close(pipe_fds[1]);
  // The read end sees the end of the pipe only if the started program has no copy of the write
  // end; it lives on well past this wait.
  pollfd ended{pipe_fds[0], POLLIN, 0};
  char byte;
  int polled = ::poll(&ended, 1, 2000);
  EXPECT_EQ(polled, 1) << "the started program holds a copy of our pipe";
  if (polled == 1) EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);
  ::close(pipe_fds[0]);
  auto listing = lines_of(out, 4);
  // The listing appears whole (renamed into place), its last line the started shell's pid.
  auto pid_at = listing.rfind('\n', listing.size() - 2);
  ASSERT_NE(pid_at, std::string::npos) << listing;
  const int started = std::stoi(listing.substr(pid_at + 1));
  ASSERT_GT(started, 1) << listing;
  ::kill(started, SIGKILL);
  // The shell's own descriptors (dash keeps one at 10) besides, standard ones and none of ours.
  std::set<std::string> open;
  std::istringstream lines(listing.substr(0, pid_at + 1));
  for (std::string line; std::getline(lines, line);) open.insert(line);
  for (const char* standard : {"0", "1", "2"}) EXPECT_TRUE(open.contains(standard)) << listing;
  for (int ours : pipe_fds) EXPECT_FALSE(open.contains(std::to_string(ours))) << listing;
  fs::remove_all(dir);
}

TEST(DetachedProcess, AMissingProgramIsAnError) {
  auto started = zorv_desktop::start_detached("/nonexistent/zorv-program", {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("/nonexistent/zorv-program could not be started"), std::string::npos) << started.error();
}

}  // namespace
