// The program under Xvfb for tests: a private set of folders, starting it, and driving its page
// over the engine's remote-debugging protocol on a loopback port.
#pragma once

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
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "net/socket.h"
#include "zorv_test/eventually.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

extern "C" char** environ;

inline std::uint16_t free_port() { return zorv_lib::net::local_port(zorv_lib::net::bind_loopback(0).value()); }

// Runs `io` until the operation started on it sets `done` or `deadline` passes; then the
// socket is closed, which ends the operation. Every wait on the program is bounded so: a program
// that never answers (or a connection some other process keeps open) fails a test, never hangs it.
inline boost::system::error_code finish(asio::io_context& io, tcp::socket& socket, const bool& done,
                                        const boost::system::error_code& result,
                                        std::chrono::steady_clock::time_point deadline) {
  io.restart();
  io.run_until(deadline);
  if (done) return result;
  boost::system::error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run();
  return asio::error::timed_out;
}

inline std::optional<std::string> http_get(std::uint16_t port, const std::string& target,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::io_context io;
  tcp::socket socket(io);
  bool done = false;
  boost::system::error_code result;
  auto step = [&](auto) {
    return [&](boost::system::error_code ec, auto&&...) {
      result = ec;
      done = true;
    };
  };
  auto run = [&](auto start) {
    done = false;
    start();
    return finish(io, socket, done, result, deadline);
  };
  if (run([&] { socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, step(0)); })) return std::nullopt;
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  if (run([&] { http::async_write(socket, request, step(0)); })) return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (run([&] { http::async_read(socket, buffer, response, step(0)); })) return std::nullopt;
  return response.body();
}

// One page's remote-debugging session. Each call has a hard deadline; a call that misses it, or
// a connection that ends, throws.
class Page {
 public:
  Page(std::uint16_t port, const std::string& path, std::chrono::seconds limit = std::chrono::seconds(20))
      : ws_(io_) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    run(deadline, [&](auto done) {
      ws_.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, done);
    });
    run(deadline, [&](auto done) { ws_.async_handshake(fmt::format("127.0.0.1:{}", port), path, done); });
  }

  // The value of `expression`, awaited when it is a promise; an exception's text otherwise.
  Json evaluate(const std::string& expression, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int id = post(expression, deadline);
    for (;;) {
      beast::flat_buffer buffer;
      run(deadline, [&](auto done) { ws_.async_read(buffer, done); });
      auto message = Json::parse(beast::buffers_to_string(buffer.data()));
      if (message.value("id", 0) != id) continue;
      const auto& result = message["result"];
      if (result.contains("exceptionDetails")) {
        const auto& details = result["exceptionDetails"];
        auto value = details.value("exception", Json::object()).value("value", Json());
        return Json{{"thrown", value.is_null() ? Json(details.value("text", std::string())) : value}};
      }
      return result["result"].value("value", Json());
    }
  }

  // Sends `expression` to be evaluated without awaiting its answer: for a call that ends the
  // program, whose answer may be lost with it.
  void send(const std::string& expression) { post(expression, std::chrono::steady_clock::now() + std::chrono::seconds(10)); }

 private:
  int post(const std::string& expression, std::chrono::steady_clock::time_point deadline) {
    int id = ++next_id_;
    Json call{{"id", id},
              {"method", "Runtime.evaluate"},
              {"params", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}}};
    auto text = call.dump();
    run(deadline, [&](auto done) { ws_.async_write(asio::buffer(text), done); });
    return id;
  }

  // Starts one operation and waits for it until `deadline`; throws when it fails or is late.
  template <class Start>
  void run(std::chrono::steady_clock::time_point deadline, Start start) {
    bool done = false;
    boost::system::error_code result;
    start([&](boost::system::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    if (auto ec = finish(io_, ws_.next_layer(), done, result, deadline))
      throw boost::system::system_error(ec, "the page's debugging connection");
  }

  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  int next_id_ = 0;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("zorv-program-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    debug_port_ = free_port();
  }
  void TearDown() override {
    if (first_ > 0) end_child(first_);
    fs::remove_all(root_);
  }

  // Asks the child `pid` to end and waits for it; one that does not within 10 s is killed. Its status.
  static int end_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = -1;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
  }

  pid_t start(std::vector<std::string> args, bool debugging) {
    // A variable the test sets replaces the inherited one: the program reads the first of two.
    auto set_by_test = [this](std::string_view entry) {
      for (const auto& extra : extra_env_) {
        const auto name_end = extra.find('=');
        if (name_end != std::string::npos && entry.starts_with(std::string_view(extra).substr(0, name_end + 1)))
          return true;
      }
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("XDG_") && !entry.starts_with("QTWEBENGINE_REMOTE_DEBUGGING=") && !set_by_test(entry))
        env.emplace_back(entry);
    }
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    if (debugging) env.push_back(fmt::format("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:{}", debug_port_));
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    args.insert(args.begin(), program_.string());
    auto pointers = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!stderr_file_.empty())
      ::posix_spawn_file_actions_addopen(&actions, 2, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    EXPECT_EQ(::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // The debugger address of our main page, once the program shows it.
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

  // Evaluates until the value equals `expected` or the time is up; the last value.
  Json wait_for(Page& page, const std::string& expression, const Json& expected, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json value;
    do {
      value = page.evaluate(expression);
      if (value == expected) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return value;
  }

  // Ends the first program and waits for it; its exit status.
  int stop_first() {
    int status = -1;
    if (first_ > 0) {
      status = end_child(first_);
      first_ = -1;
    }
    return status;
  }

  // Waits up to `limit` for the first program to end by itself; its status, or nothing.
  std::optional<int> wait_first(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(first_, &status, WNOHANG) == first_) {
        first_ = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Starts the program and connects to its page once the bridge is there.
  Page& open_page(std::vector<std::string> args = {}) {
    first_ = start(std::move(args), true);
    auto path = main_page_path();
    EXPECT_TRUE(path) << "the main page did not appear";
    page_.emplace(debug_port_, path.value_or("/"));
    EXPECT_EQ(wait_for(*page_, "typeof window.__ZORV__", "object"), "object");
    return *page_;
  }
  // A command's answer as the page gets it: {ok: value} or {error: text}.
  Json invoke(const std::string& command, const std::string& args = "{}") {
    return page_->evaluate(fmt::format(
        "window.__ZORV__.invoke('{}', {}).then((v) => ({{ok: v}}), (e) => ({{error: String(e)}}))", command, args));
  }

  fs::path root_;
  fs::path program_ = ZORV_PROGRAM;  // what start() runs
  std::optional<Page> page_;
  std::vector<std::string> extra_env_;
  fs::path stderr_file_;
  std::uint16_t debug_port_ = 0;
  pid_t first_ = -1;
};

// The process that owns `window`, as the toolkit records it.
inline long window_pid(Display* display, Window window) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data && count == 1)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

// Asks the window of `pid` titled `title` to close, as a window manager's close button does.
inline bool close_window_titled(const std::string& title, pid_t pid) {
  // Windows may go away while they are looked at; such errors are not the test's concern.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool closed = false;
  std::vector<Window> pending{DefaultRootWindow(display)};
  while (!pending.empty() && !closed) {
    Window window = pending.back();
    pending.pop_back();
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      if (title == name && window_pid(display, window) == pid) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        closed = true;
      }
      XFree(name);
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
      pending.insert(pending.end(), children, children + count);
      if (children) XFree(children);
    }
  }
  XCloseDisplay(display);
  return closed;
}

// The processes started with the folders under `root` (the program a restart started among them).
inline std::vector<pid_t> programs_of(const fs::path& root) {
  std::vector<pid_t> found;
  auto marker = "XDG_CONFIG_HOME=" + (root / "config").string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(environ_file)), {});
    std::ifstream exe_name(entry.path() / "comm");
    std::string comm;
    std::getline(exe_name, comm);
    if (comm == "zorv" && text.find(marker + '\0') != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Ends the programs started with the test's folders when the test ends, however it ends: they
// are not the test's children, and one left running would keep the test's output open.
struct EndPrograms {
  fs::path root;
  ~EndPrograms() {
    for (auto pid : programs_of(root)) ::kill(pid, SIGTERM);
    (void)zorv_test::eventually([&] { return programs_of(root).empty(); }, 5s, 50ms);
    for (auto pid : programs_of(root)) ::kill(pid, SIGKILL);
  }
};

}  // namespace
