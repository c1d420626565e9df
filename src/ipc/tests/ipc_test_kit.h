// A served socket with recorded web events, and a plain blocking client that talks to it
// the way another program would.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/commands.h"
#include "zorv_test/eventually.h"
#include "ipc/pipe_server.h"
#include "ipc/state.h"
#include "zorv_rt/runtime.h"

namespace zorv_lib::ipc::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The short name under /tmp matters for the socket placed in here: its whole path has to fit into
// sun_path, which holds 108 bytes on Linux.
struct TempFolder {
  fs::path path;
  TempFolder() {
    char name[] = "/tmp/zorv-ipc-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempFolder() { fs::remove_all(path); }
};

// The events the service sent the web application, in order.
class Events {
 public:
  // Runs on the service's threads while the test waits in take. The lock is released before the
  // notification, so the woken thread does not run straight into a held mutex.
  void push(std::string_view name, Json payload) {
    {
      std::lock_guard lock(mutex_);
      list_.push_back({std::string(name), std::move(payload), false});
    }
    changed_.notify_all();
  }
  // The oldest event of that name not taken yet.
  std::optional<Json> take(std::string_view name, std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    // The condition does the taking itself: it marks the first match and copies its payload. It is
    // checked before any waiting, so an event that is already there is returned at once, even with
    // a wait of 0 ms. Events of other names stay for later calls, so a test may take different
    // names in any order.
    changed_.wait_for(lock, wait, [&] {
      for (auto& e : list_)
        if (!e.taken && e.name == name) {
          e.taken = true;
          found = e.payload;
          return true;
        }
      return false;
    });
    return found;
  }
  // Includes the events already taken, since taking only sets a flag and leaves the entry in the
  // list.
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mutex_);
    return std::count_if(list_.begin(), list_.end(), [&](const auto& e) { return e.name == name; });
  }

 private:
  struct Event {
    std::string name;
    Json payload;
    bool taken;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> list_;
};

// Meant for one thread at a time. Destroying it closes the socket, which the server sees as the
// program going away.
class Client {
 public:
  explicit Client(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated. A path that
    // is too long would be cut, and the connect would miss the socket.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may accept only a part, hence the loop. MSG_NOSIGNAL turns a closed peer into an
      // error return; otherwise SIGPIPE would end the whole test program.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A message is one line. dump escapes line breaks inside strings, so the one added here is the
  // only one.
  bool send(const Json& message) { return send_raw(message.dump() + "\n"); }

  // The next line, or none when nothing came in time or the stream ended.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = 5s) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The buffer is searched before the time and the end of the stream are looked at, so lines
      // that arrived together with the close are still handed out.
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        auto line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll only goes round again; the check of the remaining time
      // decides when to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) eof_ = true;
      else buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Throws on a line that is not JSON, which fails the test.
  std::optional<Json> read(std::chrono::milliseconds wait = 5s) {
    auto line = read_line(wait);
    if (!line) return std::nullopt;
    return Json::parse(*line);
  }
  // Takes the next line as the answer without comparing ids. A message pushed in between would be
  // returned in its place, and several tests use this to prove that nothing was pushed.
  Json call(const Json& request, std::chrono::milliseconds wait = 5s) {
    send(request);
    return read(wait).value_or(Json("nothing came"));
  }
  // True once the server closed its end with nothing more to read.
  bool ended(std::chrono::milliseconds wait = 5s) {
    // A line that does arrive is consumed and gives false, so read everything expected before
    // calling this.
    auto line = read_line(wait);
    return !line && eof_;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// The order of the keys here does not matter: Json keeps them sorted and compares by value.
inline Json error_of(std::int64_t code, std::string message, Json id) {
  return Json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}
inline Json result_of(Json result, Json id) { return Json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

// The service on a socket in a private temporary runtime folder.
class ServedPipe : public ::testing::Test {
 protected:
  // State and commands are set up before the server is spawned, since its connections use the
  // state from the first moment. Tests change the options before this call because most of them
  // become constants of the state.
  void start(IpcOptions options = {}) {
    if (options.version.empty()) options.version = "9.9.9";
    ::chmod(runtime_dir_.path.c_str(), 0700);
    socket_ = runtime_dir_.path / "zorv-ipc-tester";
    apps_path_ = data_dir_.path / "connected-apps.json";
    IpcHooks hooks{[this](std::string_view name, Json payload) { events_.push(name, std::move(payload)); },
                   [this] { events_.push("show_main_window", Json()); }};
    // The list starts empty but has a path, so pairing writes a real file that the tests can read.
    state_ = std::make_shared<IpcState>(std::move(options), std::move(hooks), AppsFile{{}, apps_path_});
    register_ipc_commands(dispatcher_, [this] { return state_; });
    runtime_ = std::make_unique<zorv_rt::Runtime>(zorv_rt::RuntimeOptions{.worker_threads = 4});
    std::move(runtime_->spawn(pipe_server(state_, socket_), "pipe server")).detach();
    // The socket gets its name once it listens; a loaded machine may take its time to get there.
    ASSERT_TRUE(zorv_test::eventually([&] { return fs::exists(socket_); }, 10s, 2ms));
  }
  // Stops the service while events_ and state_ still exist; its hooks hold this fixture and push
  // into events_ from the runtime's threads.
  void TearDown() override { runtime_.reset(); }

  // A command of the web application, answered by its value or its error text.
  Json invoke(std::string command, Json args) {
    // The promise turns the responder's callback into a return value. It may be captured by
    // reference because the function does not return before the answer is there; the wait has no
    // time limit.
    std::promise<zorv_desktop::Answer> answer;
    zorv_desktop::Responder responder(command, [&answer](zorv_desktop::Answer a) { answer.set_value(std::move(a)); });
    zorv_desktop::InvokeRequest request{.command = command, .args = std::move(args), .window_label = "main"};
    EXPECT_TRUE(dispatcher_.invoke(std::move(request), responder));
    auto got = answer.get_future().get();
    return got.kind == zorv_desktop::Answer::Kind::Error ? Json("error: " + got.error) : got.value;
  }

  std::size_t connection_count() {
    std::lock_guard lock(state_->connections_mutex);
    return state_->connections.size();
  }

  // Members are destroyed in reverse order, so runtime_ stays last: whatever it still runs must
  // end before the state and the events go.
  TempFolder runtime_dir_, data_dir_;
  fs::path socket_, apps_path_;
  Events events_;
  std::shared_ptr<IpcState> state_;
  commands::Dispatcher dispatcher_{nullptr};
  std::unique_ptr<zorv_rt::Runtime> runtime_;
};

}  // namespace zorv_lib::ipc::testing
