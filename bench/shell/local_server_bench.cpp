// Requests per second of the local HTTP server beside nginx serving the same files, one request
// per connection as the webview makes them, with 1 and 8 clients; and the server's peak memory
// while 64 clients fetch the largest file at once.
//
// nginx (Debian's nginx-light) is started by the benchmark on a free loopback port with the
// embedded files written to a temporary folder, and stopped at the end. Run it in a clean
// network namespace when the machine's loopback is shaped by other tests:
//   webrtc-bridge/tests/loopback-netns build/release/bench/shell/zorv_shell_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "assets/assets.h"
#include "media/local_server.h"

extern char** environ;

namespace {

using namespace zorv_lib;
namespace fs = std::filesystem;

constexpr std::size_t kServerThreads = 4;  // the server's default

std::string largest_with(std::string_view extension) {
  std::string best;
  std::size_t best_size = 0;
  assets::asset_iter([&](std::string_view key, std::span<const std::uint8_t>) {
    if (!key.ends_with(extension)) return;
    auto bytes = assets::asset_get(key);
    if (bytes && bytes->size() > best_size) best = std::string(key), best_size = bytes->size();
  });
  return best;
}

struct Ours {
  Ours() {
    auto listener = net::bind_loopback(0).value();
    port = net::local_port(listener);
    server = media::LocalServer::start(
                 std::move(listener),
                 {.port = port,
                  .assets = media::embedded_asset_resolver([](std::string_view, std::vector<std::uint8_t>&) {
                    return std::string("default-src 'self'");
                  }),
                  .io_threads = kServerThreads})
                 .value();
  }
  std::uint16_t port;
  std::unique_ptr<media::LocalServer> server;
};

Ours& ours() {
  static Ours s;
  return s;
}

// nginx with the same files, as many workers as our server has threads.
struct Nginx {
  Nginx() {
    char pattern[] = "/tmp/zorv-bench-nginx-XXXXXX";
    folder = ::mkdtemp(pattern);
    // nginx's workers run as an unprivileged user: they must be able to read the files.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(folder / "root");
    fs::create_directories(folder / "logs");
    assets::asset_iter([&](std::string_view key, std::span<const std::uint8_t>) {
      auto bytes = assets::asset_get(key);
      auto path = folder / "root" / std::string(key.substr(1));
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                  static_cast<std::streamsize>(bytes->size()));
    });
    auto probe = net::bind_loopback(0).value();
    port = net::local_port(probe);
    probe.reset();
    std::ofstream(folder / "nginx.conf") << fmt::format(
        "daemon off;\nworker_processes {workers};\npid {dir}/nginx.pid;\nerror_log {dir}/logs/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{ access_log off; sendfile on; tcp_nopush on; include /etc/nginx/mime.types;\n"
        "  client_body_temp_path {dir}/tmp; proxy_temp_path {dir}/tmp; fastcgi_temp_path {dir}/tmp;\n"
        "  uwsgi_temp_path {dir}/tmp; scgi_temp_path {dir}/tmp;\n"
        "  server {{ listen 127.0.0.1:{port}; root {dir}/root;\n"
        "    location / {{ add_header Cache-Control no-cache; try_files $uri $uri.html $uri/index.html /index.html; }} }} }}\n",
        fmt::arg("workers", kServerThreads), fmt::arg("dir", folder.string()), fmt::arg("port", port));
    std::string conf = (folder / "nginx.conf").string(), prefix = folder.string() + "/";
    char* argv[] = {const_cast<char*>("/usr/sbin/nginx"), const_cast<char*>("-p"), prefix.data(),
                    const_cast<char*>("-c"), conf.data(), nullptr};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) pid = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGQUIT);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(folder);
  }
  fs::path folder;
  std::uint16_t port = 0;
  pid_t pid = -1;
};

Nginx& nginx() {
  static Nginx n;
  return n;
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
    static thread_local std::vector<char> buf(1 << 18);
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) total += static_cast<std::size_t>(n);
  }
  // Reset instead of closing: a benchmark's worth of TIME_WAIT entries would use up the ports.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return total;
}

std::string request_for(std::string_view path, std::uint16_t port) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
}

void run_fetches(benchmark::State& state, std::uint16_t port, const std::string& path) {
  auto request = request_for(path, port);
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

// Both servers must answer the same bytes' worth: a 200 with the file, not an error page.
bool serves_file(std::uint16_t port, const std::string& path) {
  auto bytes = assets::asset_get(path);
  return bytes && fetch(port, request_for(path, port)) > bytes->size();
}

void BM_Ours(benchmark::State& state, std::string path) {
  if (!serves_file(ours().port, path)) return state.SkipWithError("ours does not serve the file");
  run_fetches(state, ours().port, path);
}
void BM_Nginx(benchmark::State& state, std::string path) {
  if (!serves_file(nginx().port, path)) return state.SkipWithError("nginx does not serve the file");
  run_fetches(state, nginx().port, path);
}

std::size_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
  return 0;
}

// 64 clients at once on the largest file; the process's peak resident memory afterwards.
void BM_OursPeakMemory64(benchmark::State& state, std::string path) {
  auto port = ours().port;
  auto request = request_for(path, port);
  double before = static_cast<double>(status_kib("VmRSS:")) / 1024.0;
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i)
      clients.emplace_back([&] {
        if (fetch(port, request) == 0) failed = true;
      });
    for (auto& c : clients) c.join();
    if (failed) state.SkipWithError("no answer");
  }
  // Clients and server share the process: the peak includes the 64 clients' buffers.
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM:")) / 1024.0;
}

void register_all() {
  const std::pair<std::string, std::string> files[] = {
      {"version_json", "/version.json"},
      {"index_html", "/index.html"},
      {"largest_js", largest_with(".js")},
      {"largest_wasm", largest_with(".wasm")},
  };
  // First, so the process's high-water mark is that of this phase.
  benchmark::RegisterBenchmark("ours/peak_memory_64_clients/largest_wasm", BM_OursPeakMemory64, files[3].second)
      ->Iterations(5)
      ->UseRealTime();
  for (const auto& [name, path] : files) {
    benchmark::RegisterBenchmark(("ours/" + name).c_str(), BM_Ours, path)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1);
    benchmark::RegisterBenchmark(("nginx/" + name).c_str(), BM_Nginx, path)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1);
  }
}

const bool registered = (register_all(), true);

}  // namespace
