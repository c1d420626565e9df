// Connects and leaves that race, through the call commands on the real engine (the shared WebRTC
// runtime, gathering on loopback) against the test media server in a loopback-only namespace:
// whatever a connect that was given up opened is closed again, so that the process's descriptors,
// UDP sockets, TCP connections and threads come back to where they were before the first round.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "calls/call_commands.h"
#include "rtc_engine/server_test.h"
#include "zorv_test/eventually.h"

namespace zorv_lib::calls {
namespace {

using namespace std::chrono_literals;
using commands::Dispatcher;
using livekit_test::MediaServer;
using zorv_desktop::Answer;
using zorv_desktop::Responder;

// What the process holds: descriptors, UDP sockets, established TCP connections, threads, and
// of those the threads nobody named (the test media server's workers of its participants), for
// a failure's message.
struct Held {
  int fds = 0;
  int udp = 0;
  int tcp = 0;
  int threads = 0;
  int unnamed = 0;
};

std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << h.fds << " fds, " << h.udp << " UDP, " << h.tcp << " TCP, " << h.threads << " threads ("
             << h.unnamed << " unnamed)";
}

// The name a thread has until it is given one: the program's.
std::string process_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The socket inodes of a /proc/net table, with their states.
void read_sockets(const char* table, std::map<std::string, std::string>& state_of) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)
      state_of[inode] = state;
  }
}

Held held_now() {
  std::map<std::string, std::string> udp, tcp;
  for (const char* t : {"/proc/self/net/udp", "/proc/self/net/udp6"}) read_sockets(t, udp);
  for (const char* t : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) read_sockets(t, tcp);
  Held h;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    ++h.fds;
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!target.starts_with("socket:[")) continue;
    const auto inode = target.substr(8, target.size() - 9);
    if (udp.contains(inode)) ++h.udp;
    if (auto it = tcp.find(inode); it != tcp.end() && it->second == "01") ++h.tcp;
  }
  const auto unnamed = process_name();
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ++h.threads;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    h.unnamed += name == unnamed;
  }
  return h;
}

// The names of this process's threads with their counts, for a failure's message.
std::string thread_names() {
  std::map<std::string, int> named;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++named[name];
  }
  std::string out;
  for (const auto& [name, n] : named) out += name + " " + std::to_string(n) + ", ";
  return out;
}

// The descriptors, sockets and threads come back within `margin` of where they were.
bool back_within(const Held& now, const Held& before, int margin) {
  return now.fds <= before.fds + margin && now.udp <= before.udp + margin && now.tcp <= before.tcp + margin &&
         now.threads <= before.threads + margin;
}

// What the process's descriptors point at, with their counts, for a failure's message.
// A socket none of the tables lists (never bound, or not an internet one), by its family, type
// and local port.
std::string socket_kind(int fd) {
  int domain = 0, type = 0;
  socklen_t size = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size);
  size = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  int port = -1;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    if (local.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  return "socket of family " + std::to_string(domain) + " type " + std::to_string(type) + " port " +
         std::to_string(port);
}

// A socket is named by its kind and, for TCP, its state.
std::map<std::string, int> fd_targets() {
  std::map<std::string, std::string> udp, tcp;
  for (const char* t : {"/proc/self/net/udp", "/proc/self/net/udp6"}) read_sockets(t, udp);
  for (const char* t : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) read_sockets(t, tcp);
  std::set<std::string> unix_sockets;
  {
    std::ifstream in("/proc/self/net/unix");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, st, inode;
      if (fields >> num >> refs >> protocol >> flags >> type >> st >> inode) unix_sockets.insert(inode);
    }
  }
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) {
      const auto inode = target.substr(8, target.size() - 9);
      if (udp.contains(inode)) target = "udp socket";
      else if (auto it = tcp.find(inode); it != tcp.end()) target = "tcp socket in state " + it->second;
      else if (unix_sockets.contains(inode)) target = "unix socket";
      else target = socket_kind(std::stoi(fd.path().filename().string()));
    }
    ++out[target];
  }
  return out;
}

// The targets held more now than before.
std::string more_fds(const std::map<std::string, int>& before, const std::map<std::string, int>& now) {
  std::string out;
  for (const auto& [target, n] : now) {
    auto it = before.find(target);
    const int was = it == before.end() ? 0 : it->second;
    if (n > was) out += target + " +" + std::to_string(n - was) + ", ";
  }
  return out;
}

MediaServer::Options server_options() {
  MediaServer::Options o;
  // A participant whose signaling ended without a leave is let go soon, as it would be later.
  o.departure_timeout = 500ms;
  return o;
}

zorv_rt::RuntimeOptions runtime_options() {
  auto o = livekit::server_test::runtime_options();
  // The blocking pool's idle threads end soon, so that what is still there is what is held.
  o.blocking_keep_alive = 200ms;
  return o;
}

class CallLeaks : public ::testing::Test {
 protected:
  CallLeaks() {
    livekit::signal_client::shared_websocket_transport()->set_proxy(std::nullopt);
    engine_ = std::make_shared<CallEngine>(CallEngine::Options{
        .runtime = rt_.handle(),
        .send = [](std::string_view, std::string) {},
        .start =
            [this] {
              // No factory of its own: the rooms share the engine's runtime, as in the program.
              zorv_call::session::SessionOptions o;
              o.audio.use_devices = false;
              o.audio.stats = false;
              return CallSession::start_engine(std::move(o));
            }});
    register_call_commands(dispatcher_, engine_);
  }
  ~CallLeaks() override { (void)call("call_disconnect", commands::Json::object()); }

  std::future<Answer> invoke(std::string name, commands::Json args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    Responder responder(name, [answer](Answer a) { answer->set_value(std::move(a)); });
    dispatcher_.invoke({.command = std::move(name), .args = std::move(args)}, responder);
    return future;
  }
  Answer call(std::string name, commands::Json args) {
    auto future = invoke(std::move(name), std::move(args));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
  commands::Json connect_args(const std::string& room, const std::string& identity) {
    return {{"room", room}, {"url", server_.url()}, {"token", MediaServer::token("r", identity)}, {"encrypted", false}};
  }

  // Every answer came, a leave's with null, a connect's with the identity or "the call was left".
  // A leave that ran before its connect began had nothing to leave, and that connect went on: a
  // hundred signal connections opened at once on a busy machine may then run out of their time,
  // a failure of the connect's own that must leave nothing behind all the same.
  void answered(std::vector<std::future<Answer>>& connects, std::vector<std::future<Answer>>& leaves) {
    for (auto& f : leaves) {
      ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
      auto a = f.get();
      EXPECT_EQ(a.error, "");
    }
    for (auto& f : connects) {
      ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
      auto a = f.get();
      if (a.error.empty()) continue;
      ++given_up_;
      if (a.error == "engine: signal failure: signal connection timed out") ++timed_out_;
      else EXPECT_EQ(a.error, "the call was left");
    }
  }

  // `connects` connects, each with a leave of its room sent at once, all at the same time.
  void race(int connects, bool one_room) {
    std::vector<std::future<Answer>> connecting, leaving;
    for (int i = 0; i < connects; ++i) {
      const auto room = one_room ? std::string("w1/call") : "w1/call-" + std::to_string(i);
      connecting.push_back(invoke("call_connect", connect_args(room, "me-" + std::to_string(next_identity_++))));
      leaving.push_back(invoke("call_disconnect", {{"room", room}}));
    }
    answered(connecting, leaving);
  }

  // What the first connect started (the engine, its audio thread) is there before counting,
  // and that room's leave is over: the counts hold still.
  Held settled_start() {
    auto joined = call("call_connect", connect_args("w0/call", "first"));
    EXPECT_EQ(joined.value, "first") << joined.error;
    EXPECT_EQ(call("call_disconnect", {{"room", "w0/call"}}).error, "");
    Held before = held_now();
    EXPECT_TRUE(zorv_test::eventually(
        [&] {
          const auto now = held_now();
          const bool steady = now.fds == before.fds && now.udp == before.udp && now.threads == before.threads;
          before = now;
          return steady && !server_.participant("r", "first");
        },
        20s, 300ms));
    fds_before_ = fd_targets();
    return before;
  }

  // Everything left, the process's sockets and threads come back within five of their counts; a
  // connect works again.
  void comes_back_to(const Held& before) {
    EXPECT_EQ(call("call_disconnect", commands::Json::object()).error, "");
    Held now;
    const bool back = zorv_test::eventually([&] { return back_within(now = held_now(), before, 5); }, 60s, 100ms);
    EXPECT_TRUE(back) << "before: " << before << "; after: " << now << " (" << given_up_ << " connects given up, "
                      << timed_out_ << " of them timed out); threads: " << thread_names()
                      << "; more descriptors: " << more_fds(fds_before_, fd_targets());
    auto again = call("call_connect", connect_args("w9/call", "again"));
    EXPECT_EQ(again.value, "again") << again.error;
    EXPECT_EQ(call("call_disconnect", {{"room", "w9/call"}}).error, "");
  }

  MediaServer server_{server_options()};
  std::shared_ptr<CallEngine> engine_;
  Dispatcher dispatcher_{[this](std::function<void()> task) { rt_.spawn_blocking(std::move(task)).detach(); }};
  int next_identity_ = 0;
  int given_up_ = 0;
  int timed_out_ = 0;
  std::map<std::string, int> fds_before_;
  zorv_rt::Runtime rt_{runtime_options()};
};

TEST_F(CallLeaks, RacingConnectsAndLeavesOnOneRoomAndOnAHundredLeaveNothingBehind) {
  struct Case {
    const char* what;
    bool one_room;
  } cases[] = {{"one room", true}, {"a hundred rooms", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = settled_start();
    for (int round = 0; round < 3; ++round) race(100, c.one_room);
    comes_back_to(before);
  }
}

TEST_F(CallLeaks, FiftyConnectsLeftOneAfterTheOtherLeaveNothingBehind) {
  const auto before = settled_start();
  for (int i = 0; i < 50; ++i) {
    const auto room = "w1/call-" + std::to_string(i);
    auto joined = call("call_connect", connect_args(room, "me-" + std::to_string(i)));
    EXPECT_EQ(joined.value, "me-" + std::to_string(i)) << joined.error;
    EXPECT_EQ(call("call_disconnect", {{"room", room}}).error, "");
  }
  comes_back_to(before);
}

}  // namespace
}  // namespace zorv_lib::calls
