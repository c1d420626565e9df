// The program itself under Xvfb with another program on its socket: the pairing question and
// the forwarded calls reach the main page as events, and the page answers them with the
// commands, as the web application does. The page is driven over the engine's
// remote-debugging protocol.
#include "ipc/tests/ipc_test_kit.h"
#include "program_harness.h"

#include <sys/resource.h>

#include <fstream>
#include <sstream>

namespace zorv_lib::ipc::testing {
namespace {

// The program as a user named "pipe tester", whose socket name is "zorv-ipc-pipetester".
class ProgramPipe : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    extra_env_.push_back("USER=pipe tester");
  }
};

TEST_F(ProgramPipe, AProgramPairsThroughTheMainPageAndIsServedByIt) {
  first_ = start({}, true);
  auto socket = root_ / "run" / "zorv-ipc-pipetester";
  for (int i = 0; i < 400 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(socket));
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto path = main_page_path();
  ASSERT_TRUE(path) << "the main page did not appear";
  Page page(debug_port_, *path);
  ASSERT_EQ(wait_for(page, "typeof window.__ZORV__", "object"), "object");
  // The page's side: grant what is asked, answer calls with what was asked for.
  ASSERT_EQ(page.evaluate(R"(
    window.__asked = [];
    window.__ZORV__.listen('zorv://ipc-pair', (e) => {
      window.__asked.push(e.payload);
      window.__ZORV__.invoke('ipc_answer_pairing', {id: e.payload.id, scopes: e.payload.scopes});
    });
    window.__ZORV__.listen('zorv://ipc-call', (e) =>
      window.__ZORV__.invoke('ipc_reply', {id: e.payload.id, result: {done: e.payload.method, params: e.payload.params}}));
    true)"),
            true);

  Client program(socket);
  ASSERT_TRUE(program.connected());
  auto hello = program.call({{"method", "hello"}, {"id", 1}});
  EXPECT_EQ(hello["result"]["app"], "zorv");
  EXPECT_EQ(hello["result"]["protocol"], 1);

  auto paired = program.call({{"method", "pair"}, {"id", 2}, {"params", {{"name", "Deck"}, {"scopes", {"voice.join", "voice.read"}}}}}, 20s);
  ASSERT_TRUE(paired.contains("result")) << paired.dump();
  EXPECT_EQ(paired["result"]["scopes"], Json::array({"voice.read", "voice.join"}));
  EXPECT_EQ(page.evaluate("window.__asked[0].name"), "Deck");
  auto client_id = paired["result"]["clientId"].get<std::string>();

  EXPECT_EQ(program.call({{"method", "voice.join"}, {"id", 3}, {"params", {{"roomId", "!a:b"}}}}),
            result_of({{"done", "voice.join"}, {"params", {{"roomId", "!a:b"}}}}, 3));

  EXPECT_EQ(program.call({{"method", "voice.subscribe"}, {"id", 4}})["id"], 4);
  page.evaluate("window.__ZORV__.invoke('ipc_state', {voice: {inCall: true, muted: false, deafened: false, sharing: false}})");
  auto note = program.read();
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["method"], "voice.state");
  EXPECT_EQ((*note)["params"]["inCall"], true);

  EXPECT_EQ(page.evaluate("window.__ZORV__.invoke('ipc_apps', {}).then((apps) => apps.map((a) => a.id))"),
            Json::array({client_id}));
  EXPECT_EQ(page.evaluate(fmt::format("window.__ZORV__.invoke('ipc_revoke', {{id: '{}'}})", client_id)), true);
  EXPECT_EQ(program.read().value_or(Json())["method"], "auth.revoked");
  EXPECT_TRUE(program.ended());
}

// The soft descriptor limit of the program's process, and its hard one, from /proc.
std::pair<long long, long long> descriptor_limits(pid_t pid) {
  std::ifstream limits(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with("Max open files")) {
      std::istringstream words(line.substr(std::string_view("Max open files").size()));
      long long soft = -1, hard = -1;
      words >> soft >> hard;
      return {soft, hard};
    }
  return {-1, -1};
}

// Started under the desktop's usual soft limit, the program raises it to the hard one; a flood
// of programs on its socket gets a clear refusal past the cap, and the others are served.
TEST_F(ProgramPipe, AFloodOfProgramsIsRefusedClearlyPastTheCap) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit usual = saved;
  usual.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  first_ = start({}, false);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  auto socket = root_ / "run" / "zorv-ipc-pipetester";
  for (int i = 0; i < 400 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(socket));
  auto [soft, hard] = descriptor_limits(first_);
  EXPECT_EQ(soft, hard);

  constexpr int kFlood = 300, kCap = 255;
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(std::make_unique<Client>(socket));
  const auto refusal = Json::parse(R"({"error":{"code":4008,"message":"too many programs are connected"},"id":null,"jsonrpc":"2.0"})");
  int served = 0, refused = 0;
  for (int i = 0; i < kFlood; ++i) {
    auto answer = flood[i]->call({{"method", "hello"}, {"id", i}});
    if (answer.contains("result")) ++served;
    else if (answer == refusal && flood[i]->ended()) ++refused;
    else ADD_FAILURE() << i << ": " << answer.dump();
  }
  EXPECT_EQ(served, kCap);
  EXPECT_EQ(refused, kFlood - kCap);
  flood.clear();
  // The places come back as the flood's connections end.
  bool served_again = false;
  for (int i = 0; i < 100 && !served_again; ++i) {
    Client later(socket);
    served_again = later.call({{"method", "hello"}, {"id", 1}}).contains("result");
    if (!served_again) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served_again);
}

}  // namespace
}  // namespace zorv_lib::ipc::testing
