// Requests per second of the local HTTP server: one request per connection, as the webview
// makes them, for files of the embedded web application.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "media/local_server.h"

namespace {

using namespace zorv_lib;

struct Server {
  Server() {
    auto listener = net::bind_loopback(0).value();
    port = net::local_port(listener);
    server = media::LocalServer::start(
                 std::move(listener),
                 {.port = port,
                  .assets = media::embedded_asset_resolver([](std::string_view, std::vector<std::uint8_t>&) {
                    return std::string("default-src 'self'");
                  })})
                 .value();
  }
  std::uint16_t port;
  std::unique_ptr<media::LocalServer> server;
};

Server& server() {
  static Server s;
  return s;
}

// One connection: send the request, read the answer to its end; the answer's size.
std::size_t fetch(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      net::write_all(fd, request.data(), request.size())) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<std::size_t>(n);
  }
  // Reset instead of closing: a benchmark's worth of TIME_WAIT entries would use up the ports.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return total;
}

void BM_OneRequestConnections(benchmark::State& state, const char* path) {
  auto port = server().port;
  auto request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto n = fetch(port, request);
    if (n == 0) {
      state.SkipWithError("no answer");
      break;
    }
    bytes += n;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK_CAPTURE(BM_OneRequestConnections, index_html, "/index.html")->Threads(1)->Threads(8)->UseRealTime()->MinTime(1);
BENCHMARK_CAPTURE(BM_OneRequestConnections, version_json, "/version.json")->Threads(1)->Threads(8)->UseRealTime()->MinTime(1);

}  // namespace

namespace {

// The share of one request that is finding and decompressing the asset.
void BM_ResolveAsset(benchmark::State& state, const char* path) {
  auto resolve = zorv_lib::media::embedded_asset_resolver({});
  for (auto _ : state) benchmark::DoNotOptimize(resolve(path));
}
BENCHMARK_CAPTURE(BM_ResolveAsset, index_html, "/index.html");
BENCHMARK_CAPTURE(BM_ResolveAsset, version_json, "/version.json");

}  // namespace
