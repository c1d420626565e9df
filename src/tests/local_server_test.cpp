// The local HTTP server through real loopback sockets: byte-exact answers, limits, routes.
#include "media/local_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <map>

namespace zorv_lib::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Large enough to be sent from the asset's file.
Bytes big_body() {
  Bytes b(8 << 20);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

const std::map<std::string, Bytes, std::less<>>& table() {
  static const std::map<std::string, Bytes, std::less<>> t = {
      {"/index.html", bytes("<!doctype html><title>Zorv</title>")},
      {"/call.html", bytes("<!doctype html><title>Call</title>")},
      {"/app.js", bytes("console.log(1)")},
      {"/mod.wasm", bytes(std::string_view("\0asm\1\0\0\0", 8))},
      {"/big.bin", big_body()},
  };
  return t;
}

AssetResolver test_resolver() {
  return make_asset_resolver(
      [](std::string_view key) -> std::optional<Bytes> {
        auto it = table().find(key);
        if (it == table().end()) return std::nullopt;
        return it->second;
      },
      [](std::string_view key, Bytes&) { return fmt::format("default-src 'self'; x-page {}", key); });
}

class LocalServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    auto listener = net::bind_loopback(0).value();
    port_ = net::local_port(listener);
    options.port = port_;
    if (!options.assets) options.assets = test_resolver();
    server_ = std::move(LocalServer::start(std::move(listener), std::move(options)).value());
  }
  void SetUp() override { start(); }
  void TearDown() override { server_->stop(); }

  net::Fd connect() {
    net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  static std::string read_all(const net::Fd& fd) {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Sends `request` as it is and reads the whole answer.
  std::string exchange(std::string_view request, bool end_stream = false) {
    auto fd = connect();
    net::write_all(fd.get(), request.data(), request.size());
    if (end_stream) ::shutdown(fd.get(), SHUT_WR);
    return read_all(fd);
  }
  std::string host() const { return fmt::format("Host: 127.0.0.1:{}\r\n", port_); }
  std::string get(std::string_view target, std::string_view method = "GET") {
    return exchange(fmt::format("{} {} HTTP/1.1\r\n{}User-Agent: test\r\n\r\n", method, target, host()));
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<LocalServer> server_;
};

constexpr std::string_view kIndex = "<!doctype html><title>Zorv</title>";

std::string page_answer(std::string_view csp_key, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nCache-Control: no-cache\r\n"
      "Content-Security-Policy: default-src 'self'; x-page {}\r\nConnection: close\r\n\r\n{}",
      kIndex.size(), csp_key, body);
}

TEST_F(LocalServerTest, GetAndHeadOfAPage) {
  EXPECT_EQ(get("/index.html"), page_answer("/index.html", kIndex));
  EXPECT_EQ(get("/index.html", "HEAD"), page_answer("/index.html", ""));
}

TEST_F(LocalServerTest, StatusOnlyAnswers) {
  const std::string k405 = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(get("/", "get"), k405);
  EXPECT_EQ(get("/", "POST"), k405);
  EXPECT_EQ(get("/", "OPTIONS"), k405);
}

TEST_F(LocalServerTest, HeadLimitCountsEveryLineUpToTheEmptyOne) {
  auto request_with_head_of = [&](std::size_t total) {
    std::string head = "GET /app.js HTTP/1.1\r\n" + host();
    std::string filler_start = "X-Filler: ";
    std::size_t filler = total - head.size() - filler_start.size() - 4;
    return head + filler_start + std::string(filler, 'a') + "\r\n\r\n";
  };
  auto served = exchange(request_with_head_of(65'536));
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\n")) << served.substr(0, 80);
  EXPECT_EQ(exchange(request_with_head_of(65'537)),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// A client that ends its stream before the head's empty line sent no request: nothing is
// served on the strength of a part of it. Ending the stream after a whole head is fine.
TEST_F(LocalServerTest, StreamEndingBeforeTheEmptyLineIsNotServed) {
  const std::string k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"", ""},  // an empty connection asked for nothing: closed without an answer
      {"GET /app.js HTTP/1.1", k400},
      {"GET /app.js HTTP/1.1\r\n", k400},
      {"GET /app.js HTTP/1.1\r\n" + host(), k400},
      {"GET /app.js HTTP/1.1\r\n" + host() + "\r", k400},
      {"GET /nothing-here HTTP/1.1\r\nHost: evil\r\n", k400},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.sent, true), c.answer) << testing::PrintToString(c.sent);
  EXPECT_EQ(exchange("GET /app.js HTTP/1.1\r\n" + host() + "\r\n", true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nContent-Length: 14\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\nconsole.log(1)");
}

TEST_F(LocalServerTest, ClearCacheRoute) {
  const std::string clear =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nClear-Site-Data: \"cache\"\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(get("/_zorv/clear-cache"), clear);
  EXPECT_EQ(get("/_zorv/clear-cache?x=1"), clear);
  EXPECT_EQ(get("/_zorv/clear-cache/"), page_answer("/index.html", kIndex)) << "with a slash it is an asset path";
}

TEST_F(LocalServerTest, MediaRouteNeedsItsTrailingSlash) {
  EXPECT_EQ(get("/_zorv/media"), page_answer("/index.html", kIndex));
  EXPECT_EQ(get("/_zorv/media/abc"), "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(LocalServerTest, MediaRouteGetsTheWholeTargetAndTheHeaderLines) {
  server_->stop();
  std::string seen_target;
  std::vector<std::string> seen_headers;
  start({.media = [&](std::string_view target, const std::vector<std::string>& headers) {
    seen_target = target;
    seen_headers = headers;
    return HttpAnswer{.status = "200 OK", .content_type = "image/png", .body = bytes("png"), .extra_headers = "X: 1\r\n"};
  }});
  EXPECT_EQ(get("/_zorv/media/a/b?c=d"),
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 3\r\nX: 1\r\nConnection: close\r\n\r\npng");
  EXPECT_EQ(seen_target, "/_zorv/media/a/b?c=d");
  ASSERT_EQ(seen_headers.size(), 2u);
  EXPECT_EQ(seen_headers[1], "User-Agent: test");
}

TEST_F(LocalServerTest, AssetRoutes) {
  EXPECT_EQ(get("/room/abc"), page_answer("/index.html", kIndex)) << "an unknown path serves the index";
  EXPECT_EQ(get("/index.html#top"), page_answer("/index.html", kIndex));
  EXPECT_EQ(get("/"), page_answer("/index.html", kIndex));
  EXPECT_EQ(get("/call"), page_answer("/call.html", "<!doctype html><title>Call</title>"));
  EXPECT_TRUE(get("/mod.wasm").starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/wasm\r\nContent-Length: 8\r\n"));
  EXPECT_EQ(get("/other.wasm"), page_answer("/index.html", kIndex))
      << "the index served for a missing file is HTML, whatever the path's extension";
}

TEST_F(LocalServerTest, LargeFileArrivesWholeEvenToASlowReader) {
  const auto big = big_body();
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
      "Cache-Control: no-cache\r\nConnection: close\r\n\r\n",
      big.size());
  EXPECT_EQ(get("/big.bin"), head + std::string(big.begin(), big.end()));
  EXPECT_EQ(get("/big.bin", "HEAD"), head);

  // A client that waits before reading: the server meets a full socket and must wait for it.
  auto fd = connect();
  auto request = fmt::format("GET /big.bin HTTP/1.1\r\n{}\r\n", host());
  net::write_all(fd.get(), request.data(), request.size());
  ::usleep(300'000);
  auto got = read_all(fd);
  EXPECT_EQ(got.size(), head.size() + big.size());
  EXPECT_TRUE(got == head + std::string(big.begin(), big.end()));
}

// A browser that drops a large download resets the connection while the body is being sent:
// only that connection may end, never the program serving it.
TEST_F(LocalServerTest, AClientResettingDuringALargeBodyLeavesTheServerRunning) {
  const auto big = big_body();
  for (int i = 0; i < 20; ++i) {
    auto fd = connect();
    auto request = fmt::format("GET /big.bin HTTP/1.1\r\n{}\r\n", host());
    net::write_all(fd.get(), request.data(), request.size());
    char some[4096];
    ASSERT_GT(::recv(fd.get(), some, sizeof some, 0), 0);
    linger reset{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::usleep(200'000);
  EXPECT_EQ(get("/big.bin").size() > big.size(), true);
}

TEST_F(LocalServerTest, NothingToServeIs404) {
  server_->stop();
  start({.assets = make_asset_resolver([](std::string_view) { return std::optional<Bytes>(); }, {})});
  EXPECT_EQ(get("/index.html"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(LocalServerTest, OnlyOurHostIsAnswered) {
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string host_lines;
    bool served;
  };
  const Case cases[] = {
      {fmt::format("Host: 127.0.0.1:{}\r\n", port_), true},
      {fmt::format("host: localhost:{}\r\n", port_), true},
      {fmt::format("Host:  LOCALHOST:{} \r\n", port_), true},
      {"", false},
      {fmt::format("Host: attacker.example:{}\r\n", port_), false},
      {"Host: 127.0.0.1\r\n", false},
      {fmt::format("Host: 127.0.0.1:{}\r\n", port_ + 1), false},
      {fmt::format("Host: 127.0.0.1:{0}\r\nHost: evil:{0}\r\n", port_), false},
  };
  for (const auto& c : cases) {
    auto answer = exchange(fmt::format("GET /app.js HTTP/1.1\r\n{}\r\n", c.host_lines));
    if (c.served) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << c.host_lines;
    } else {
      EXPECT_EQ(answer, forbidden) << c.host_lines;
    }
  }
}

TEST_F(LocalServerTest, MalformedHeadsAre400) {
  const std::string k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string cases[] = {
      "GET /\xff HTTP/1.1\r\n" + host() + "\r\n",
      "GET / HTTP/1.1\r\n" + host() + "X: \xc3\x28\r\n\r\n",
      "GET / HTTP/2.0\r\n" + host() + "\r\n",
      "GET / SPDY/3\r\n" + host() + "\r\n",
      "GET /\r\n" + host() + "\r\n",
      // A name must reach its colon: read loosely, each of these would pass for a Host line.
      fmt::format("GET / HTTP/1.1\r\nHost : 127.0.0.1:{}\r\n\r\n", port_),
      fmt::format("GET / HTTP/1.1\r\nX: 1\r\n Host: 127.0.0.1:{}\r\n\r\n", port_),
      fmt::format("GET / HTTP/1.1\r\n{}no colon\r\n\r\n", host()),
      fmt::format("GET / HTTP/1.1\r\n{}: empty name\r\n\r\n", host()),
  };
  for (const auto& request : cases) EXPECT_EQ(exchange(request), k400) << request;
  EXPECT_TRUE(exchange("GET / HTTP/1.0\r\n" + host() + "\r\n").starts_with("HTTP/1.1 200 OK"));
}

TEST_F(LocalServerTest, AbsoluteFormTargetsServeTheirPath) {
  EXPECT_EQ(exchange(fmt::format("GET http://127.0.0.1:{}/call?x=1 HTTP/1.1\r\n{}\r\n", port_, host())),
            page_answer("/call.html", "<!doctype html><title>Call</title>"));
  EXPECT_TRUE(exchange(fmt::format("GET HTTP://LOCALHOST:{}/app.js HTTP/1.1\r\n{}\r\n", port_, host()))
                  .starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\n"));
  EXPECT_EQ(exchange(fmt::format("GET http://evil.example:{}/app.js HTTP/1.1\r\n{}\r\n", port_, host())),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The head has one deadline in all: a client trickling a byte at a time is cut off at it,
// however often bytes arrive.
TEST_F(LocalServerTest, TricklingHeadIsCutOffAtTheHeadDeadline) {
  server_->stop();
  start({.receive_timeout = std::chrono::milliseconds(400)});
  auto fd = connect();
  std::string request = "GET /app.js HTTP/1.1\r\n" + host() + "\r\n";
  bool closed = false;
  for (std::size_t i = 0; i < request.size() - 1 && !closed; ++i) {
    closed = !net::write_all(fd.get(), request.data() + i, 1);
    ::usleep(50'000);
    pollfd readable{fd.get(), POLLIN, 0};
    if (::poll(&readable, 1, 0) > 0) closed = true;
  }
  EXPECT_TRUE(closed) << "the server waited past its head deadline";
  EXPECT_EQ(read_all(fd), "");
}

TEST_F(LocalServerTest, StopDoesNotWaitForOpenConnections) {
  auto idle = connect();
  net::write_all(idle.get(), "G", 1);  // taken by the server (one that sent nothing need not be yet)
  auto half = connect();
  net::write_all(half.get(), "GET /app.js HTTP/1.1\r\n", 22);
  ::usleep(100'000);
  server_->stop();  // returns at once (the test's time limit guards it)
  EXPECT_EQ(read_all(idle), "");
  EXPECT_EQ(read_all(half), "");
}

TEST_F(LocalServerTest, StopDoesNotWaitForAMediaFetch) {
  server_->stop();
  std::atomic<bool> release{false};
  start({.media = [&](std::string_view, const std::vector<std::string>&) {
    while (!release) ::usleep(10'000);
    return HttpAnswer{.status = "200 OK", .content_type = "image/png", .body = bytes("png"), .extra_headers = ""};
  }});
  auto fd = connect();
  auto request = fmt::format("GET /_zorv/media/x HTTP/1.1\r\n{}\r\n", host());
  net::write_all(fd.get(), request.data(), request.size());
  ::usleep(100'000);
  server_->stop();
  release = true;
  EXPECT_EQ(read_all(fd), "");
  ::usleep(50'000);  // the worker finishes and drops its answer
}

// Slots held by requests under way (here two media fetches that wait) are not taken from them.
TEST_F(LocalServerTest, ConnectionsBeyondTheCapWaitForASlot) {
  server_->stop();
  std::atomic<bool> release{false};
  start({.media =
             [&](std::string_view, const std::vector<std::string>&) {
               while (!release) ::usleep(10'000);
               return HttpAnswer{.status = "200 OK", .content_type = "image/png", .body = bytes("png")};
             },
         .max_connections = 2});
  const auto fetch = fmt::format("GET /_zorv/media/x HTTP/1.1\r\n{}\r\n", host());
  auto busy1 = connect();
  auto busy2 = connect();
  net::write_all(busy1.get(), fetch.data(), fetch.size());
  net::write_all(busy2.get(), fetch.data(), fetch.size());
  ::usleep(100'000);  // both fetches under way
  auto third = connect();
  auto request = fmt::format("GET /app.js HTTP/1.1\r\n{}\r\n", host());
  net::write_all(third.get(), request.data(), request.size());
  pollfd waiting{third.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 300), 0) << "served although both slots were busy";
  release = true;
  EXPECT_TRUE(read_all(third).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(read_all(busy1).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(read_all(busy2).starts_with("HTTP/1.1 200 OK"));
}

// At the cap, the connection that has waited longest for its head makes room for a newcomer
// whose request is in.
TEST_F(LocalServerTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  server_->stop();
  start({.max_connections = 2});
  auto oldest = connect();
  net::write_all(oldest.get(), "GET /", 5);
  ::usleep(50'000);
  auto younger = connect();
  net::write_all(younger.get(), "GET /", 5);
  ::usleep(50'000);
  auto third = connect();
  auto request = fmt::format("GET /app.js HTTP/1.1\r\n{}\r\n", host());
  net::write_all(third.get(), request.data(), request.size());
  pollfd answered{third.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&answered, 1, 1'000), 1) << "the newcomer waited behind idle connections";
  EXPECT_TRUE(read_all(third).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(read_all(oldest), "") << "the oldest idle connection was closed for it";
  pollfd still_open{younger.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&still_open, 1, 0), 0) << "the younger one was closed too";
}

// A connection that sends nothing is closed at the first-byte deadline; one that has begun its
// head keeps the head's whole deadline.
TEST_F(LocalServerTest, AConnectionThatSendsNothingIsClosedSooner) {
  server_->stop();
  start({.receive_timeout = std::chrono::milliseconds(10'000), .first_byte_timeout = std::chrono::milliseconds(200)});
  auto idle = connect();
  auto begun = connect();
  net::write_all(begun.get(), "GET /app.js HTTP/1.1\r\n", 22);
  pollfd closed{idle.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&closed, 1, 5'000), 1);
  EXPECT_EQ(read_all(idle), "");
  pollfd waiting{begun.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 300), 0) << "a begun head was cut at the first-byte deadline";
  auto rest = host() + "\r\n";
  net::write_all(begun.get(), rest.data(), rest.size());
  EXPECT_TRUE(read_all(begun).starts_with("HTTP/1.1 200 OK"));
}

// The process's resident memory, from /proc/self/statm (its second field, in pages).
std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Anyone on the machine can open connections and leave them idle, reopening each one the
// server closes. Ordinary requests must still be answered at once, whether the idle ones fit
// under the cap or must be closed to make room.
class IdleFlood {
 public:
  IdleFlood(std::uint16_t port, std::size_t count) : port_(port), fds_(count, -1) {
    for (auto& fd : fds_) fd = open_one();
    thread_ = std::thread([this] { run(); });
  }
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  std::size_t reopened() const { return reopened_; }
  // Waits until the server has closed `count` more of them and they were reopened.
  bool wait_reopened(std::size_t count) const {
    const auto target = reopened_ + count;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reopened_ < target)
      if (std::chrono::steady_clock::now() > limit) return false;
      else ::usleep(10'000);
    return true;
  }

 private:
  int open_one() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes in the background
    return fd;
  }
  void run() {
    std::vector<pollfd> polled(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!polled[i].revents) continue;
        ::close(fds_[i]);
        fds_[i] = open_one();
        ++reopened_;
      }
    }
  }

  std::uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// What the server may hold for the 1,000 idle connections, and what it may gain as thousands
// more are opened and closed: an idle connection holds no read buffer, and nothing is left behind.
// The allocator alone moves the resident size by up to 2 MB while 5,000 connections come and go
// (it gained 1.4–2.0 MB over 5,000 and 1.1 MB over 10,000: no growth with the count); a
// connection left behind (its socket, buffers and coroutine frame, well over 1 KB) passes 4 MiB.
constexpr std::int64_t kHeldByTheFlood = 4 << 20;
constexpr std::int64_t kGrowthAsItGoesOn = 4 << 20;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks in quarantine, so resident memory only grows under it: the
// bounds mean something with the ordinary allocator only (leaks are the leak checker's there).
constexpr bool kResidentMemoryTellsWhatIsHeld = false;
#else
constexpr bool kResidentMemoryTellsWhatIsHeld = true;
#endif

TEST_F(LocalServerTest, IdleConnectionsDoNotDelayOrdinaryRequests) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4'096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4'096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  struct Case {
    const char* name;
    ServerOptions options;
  };
  Case cases[] = {
      {"default limits", {.first_byte_timeout = std::chrono::milliseconds(500)}},
      {"idle ones beyond the cap", {.max_connections = 100}},
  };
  for (auto& c : cases) {
    server_->stop();
    start(std::move(c.options));
    (void)table();  // the test's own assets are made before memory is measured
    const auto before = resident_bytes();
    IdleFlood flood(port_, 1'000);
    ASSERT_TRUE(flood.wait_reopened(1'000)) << c.name << ": the server closes none of the idle ones";
    const auto under_way = resident_bytes();
    for (int i = 0; i < 5; ++i) {
      const auto begun = std::chrono::steady_clock::now();
      auto answer = get("/app.js");
      const auto took = std::chrono::steady_clock::now() - begun;
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << c.name << ": " << answer.substr(0, 40);
      EXPECT_LT(took, std::chrono::seconds(1)) << c.name << ": request " << i << " took "
                                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                               << " ms";
      ::usleep(200'000);
    }
    ASSERT_TRUE(flood.wait_reopened(5'000)) << c.name;
    const auto later = resident_bytes();
    if (!kResidentMemoryTellsWhatIsHeld) continue;
    EXPECT_LT(under_way - before, kHeldByTheFlood) << c.name << ": 1,000 idle connections";
    EXPECT_LT(later - under_way, kGrowthAsItGoesOn) << c.name << ": " << flood.reopened() << " reopened";
  }
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, accept fails at once every time: the loop must wait between tries
// instead of spinning a core, and serve again once descriptors are free.
TEST_F(LocalServerTest, FailingAcceptBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (the type check of a virtual call tests memory
  // through a pipe), and the test takes every descriptor away: they would report a fault that
  // is not there. The release build runs it.
  GTEST_SKIP() << "needs descriptors that the sanitizers' checks would lack";
#endif
  // The clients' sockets are made first and connect once no descriptor can be made. The
  // first is taken by the accept already waiting (its descriptor was made before), and is
  // dropped when its reader cannot be made; the second meets accepts that fail at once.
  net::Fd dropped(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  net::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  int lowest_free = ::dup(client.get());  // descriptors are made at the lowest free number
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(dropped.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::usleep(50'000);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto request = fmt::format("GET /app.js HTTP/1.1\r\n{}\r\n", host());
  net::write_all(client.get(), request.data(), request.size());
  double before = cpu_seconds();
  ::usleep(600'000);
  double spent = cpu_seconds() - before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_LT(spent, 0.08) << "the accept loop spun while accept failed";
  timeval tv{10, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_TRUE(read_all(client).starts_with("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace zorv_lib::media

namespace zorv_lib::media {
namespace {

std::string file_text(const BodyFile& file) {
  std::string text(file.size(), '\0');
  EXPECT_EQ(::pread(file.fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

TEST(BodyFile, HoldsTheBytesWithOrWithoutATemporaryFolder) {
  const std::string bytes = "asset bytes \x01\x02";
  std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto file = BodyFile::make(span);
  ASSERT_TRUE(file);
  EXPECT_EQ(file_text(*file), bytes);

  const char* saved = std::getenv("TMPDIR");
  std::string kept = saved ? saved : "";
  ::setenv("TMPDIR", "/nonexistent-zorv-folder", 1);
  auto fallback = BodyFile::make(span);
  if (saved) ::setenv("TMPDIR", kept.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(fallback) << "no memory file either";
  EXPECT_EQ(file_text(*fallback), bytes);
  EXPECT_EQ(::fcntl(fallback->fd(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
}

}  // namespace
}  // namespace zorv_lib::media
