#include "zorv_platform/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include <cstring>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace zorv_platform::pipe {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    char name[] = "/tmp/zorv-pipe-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempFolder() { fs::remove_all(path); }
};

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PipeListener, SocketIsPrivateAndAcceptsWithTheClientsIdentity) {
  TempFolder dir;
  boost::asio::io_context io;
  auto listener = PipeListener::open(io, dir.path / "zorv-ipc-me");
  ASSERT_TRUE(listener) << listener.error();
  struct stat st{};
  ASSERT_EQ(::stat((dir.path / "zorv-ipc-me").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int client = connect_to(dir.path / "zorv-ipc-me");
  ASSERT_GE(client, 0);
  std::optional<Client> accepted;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto c = co_await listener->accept();
    if (c) accepted.emplace(std::move(*c));
  }, boost::asio::detached);
  io.run();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->uid, ::geteuid());
  EXPECT_EQ(accepted->pid, ::getpid());
  EXPECT_EQ(accepted->program, fs::read_symlink("/proc/self/exe").string());
  ::close(client);
}

TEST(PipeListener, NeverTakesOverWhatIsNotItsOwnDeadSocket) {
  TempFolder dir;
  boost::asio::io_context io;
  auto path = dir.path / "zorv-ipc-me";

  // A live socket stays: the second opener is refused and the first keeps serving.
  auto first = PipeListener::open(io, path);
  ASSERT_TRUE(first);
  auto second = PipeListener::open(io, path);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("already serves"), std::string::npos) << second.error();
  int client = connect_to(path);
  EXPECT_GE(client, 0);
  ::close(client);

  // A regular file in its place is left alone.
  auto file_path = dir.path / "zorv-ipc-file";
  std::ofstream(file_path) << "keep";
  auto on_file = PipeListener::open(io, file_path);
  ASSERT_FALSE(on_file);
  EXPECT_TRUE(fs::is_regular_file(file_path));
}

TEST(PipeListener, ReplacesTheSocketOfAnEndedRun) {
  TempFolder dir;
  auto path = dir.path / "zorv-ipc-me";
  // A bound socket nobody listens on any more, as a crashed run leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  boost::asio::io_context io;
  auto listener = PipeListener::open(io, path);
  ASSERT_TRUE(listener) << listener.error();
  int client = connect_to(path);
  EXPECT_GE(client, 0);
  ::close(client);
}

// The socket's name appears only once it is listening: a program that finds the name and
// connects at that moment gets through instead of being refused, and a second server starting
// then sees a live server instead of a dead socket it may replace.
TEST(PipeListener, TheNameAppearsOnlyWhenItAcceptsConnections) {
  TempFolder dir;
  auto path = dir.path / "zorv-ipc-me";
  boost::asio::io_context io;
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> probing{false}, opened{false};
    std::atomic<int> refused{0};
    std::thread prober([&] {
      // Connects as fast as it can until the name is there and answers, or the opener is done.
      for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        int got = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        int err = errno;
        ::close(fd);
        probing = true;
        if (got == 0) return;
        if (err == ECONNREFUSED) refused++;
        if (opened && err != ECONNREFUSED) return;
      }
    });
    while (!probing) std::this_thread::yield();
    auto listener = PipeListener::open(io, path);
    opened = true;
    prober.join();
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_EQ(refused.load(), 0) << "round " << round;
  }
}

TEST(PipeListener, RefusesAFolderOthersCanReach) {
  TempFolder dir;
  boost::asio::io_context io;
  ::chmod(dir.path.c_str(), 0755);
  auto listener = PipeListener::open(io, dir.path / "zorv-ipc-me");
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().find("open to other users"), std::string::npos) << listener.error();
  EXPECT_FALSE(fs::exists(dir.path / "zorv-ipc-me"));
}

TEST(PipeListener, RemovesOnlyItsOwnSocketWhenDropped) {
  TempFolder dir;
  auto path = dir.path / "zorv-ipc-me";
  boost::asio::io_context io;
  {
    auto listener = PipeListener::open(io, path);
    ASSERT_TRUE(listener);
  }
  EXPECT_FALSE(fs::exists(path));
  {
    auto listener = PipeListener::open(io, path);
    ASSERT_TRUE(listener);
    fs::remove(path);
    std::ofstream(path) << "someone else's";
  }
  EXPECT_TRUE(fs::is_regular_file(path));
}

// A program whose path does not fit the 1,023 units of the named-pipe form has no path.
TEST(PipeListener, ProgramPathsBeyondTheLimitAreNone) {
  TempFolder dir;
  fs::path deep = dir.path;
  while (deep.native().size() < 1100) deep /= std::string(100, 'd');
  fs::create_directories(deep);
  fs::copy_file("/bin/sleep", deep / "sleep");
  pid_t child = ::fork();
  if (child == 0) {
    ::execl((deep / "sleep").c_str(), "sleep", "5", nullptr);
    ::_exit(127);
  }
  std::optional<std::string> seen;
  for (int i = 0; i < 200; ++i) {  // until the child has become the program
    auto target = fs::read_symlink("/proc/" + std::to_string(child) + "/exe");
    if (target.filename() == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  seen = process_path(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_EQ(process_path(::getpid()), fs::read_symlink("/proc/self/exe").string());
}

TEST(PipeListener, AdmitsTheSameUserAndRootOnly) {
  EXPECT_TRUE(admitted_uid(1000, 1000));
  EXPECT_TRUE(admitted_uid(0, 1000));
  EXPECT_FALSE(admitted_uid(1001, 1000));
  EXPECT_FALSE(admitted_uid(65534, 0));
  EXPECT_EQ(process_path(-1), std::nullopt);
  EXPECT_EQ(process_path(999999999), std::nullopt);
}

}  // namespace
}  // namespace zorv_platform::pipe
