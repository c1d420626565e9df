// The program itself under Xvfb with another program on its socket: the pairing question and
// the forwarded calls reach the main page as events, and the page answers them with the
// commands, as the web application does. The page is driven over the engine's
// remote-debugging protocol.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "ipc/tests/ipc_test_kit.h"
#include "net/socket.h"

namespace zorv_lib::ipc::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

extern "C" char** environ;

std::optional<std::string> http_get(std::uint16_t port, const std::string& target) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response.body();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

class Page {
 public:
  Page(std::uint16_t port, const std::string& path) : ws_(io_) {
    asio::connect(ws_.next_layer(), std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), port}});
    ws_.handshake(fmt::format("127.0.0.1:{}", port), path);
  }
  Json evaluate(const std::string& expression) {
    int id = ++next_id_;
    Json call{{"id", id},
              {"method", "Runtime.evaluate"},
              {"params", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}};
    ws_.write(asio::buffer(call.dump()));
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      auto message = Json::parse(beast::buffers_to_string(buffer.data()));
      if (message.value("id", 0) != id) continue;
      const auto& result = message["result"];
      if (result.contains("exceptionDetails")) return Json{{"thrown", result["exceptionDetails"].value("text", "")}};
      return result["result"].value("value", Json());
    }
  }
  Json wait_for(const std::string& expression, const Json& expected, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json value;
    do {
      value = evaluate(expression);
      if (value == expected) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return value;
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  int next_id_ = 0;
};

class ProgramPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root_.path.c_str(), 0700);
    fs::create_directories(root_.path / "run");
    ::chmod((root_.path / "run").c_str(), 0700);
    debug_port_ = net::local_port(net::bind_loopback(0).value());
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("XDG_") && !entry.starts_with("USER=") && !entry.starts_with("QTWEBENGINE_REMOTE_DEBUGGING="))
        env.emplace_back(entry);
    }
    for (const char* folder : {"CONFIG", "DATA", "CACHE"})
      env.push_back(fmt::format("XDG_{}_HOME={}", folder, (root_.path / folder).string()));
    env.push_back("XDG_RUNTIME_DIR=" + (root_.path / "run").string());
    env.push_back("USER=pipe tester");
    env.push_back(fmt::format("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:{}", debug_port_));
    std::vector<std::string> args = {ZORV_PROGRAM};
    auto pointers = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    ASSERT_EQ(::posix_spawn(&pid_, ZORV_PROGRAM, nullptr, nullptr, argv.data(), envp.data()), 0);
  }
  std::optional<std::string> main_page_path() {
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto list = http_get(debug_port_, "/json")) {
        auto targets = Json::parse(*list, nullptr, false);
        if (targets.is_array())
          for (const auto& t : targets)
            if (t.value("type", "") == "page" && t.value("url", "").starts_with("http://127.0.0.1:")) {
              auto ws = t.value("webSocketDebuggerUrl", "");
              return ws.substr(ws.find('/', std::string("ws://").size()));
            }
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  TempFolder root_;
  std::uint16_t debug_port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(ProgramPipe, AProgramPairsThroughTheMainPageAndIsServedByIt) {
  start();
  auto socket = root_.path / "run" / "zorv-ipc-pipetester";
  for (int i = 0; i < 400 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(socket));
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto path = main_page_path();
  ASSERT_TRUE(path) << "the main page did not appear";
  Page page(debug_port_, *path);
  ASSERT_EQ(page.wait_for("typeof window.__ZORV__", "object"), "object");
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

}  // namespace
}  // namespace zorv_lib::ipc::testing
