#include "media/local_server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <ranges>

#include "lib/log.h"
#include "media/head_reader.h"
#include "media/http_write.h"

namespace zorv_lib::media {
namespace {

constexpr std::size_t kLargestHead = 65'536;
constexpr std::string_view kTarget = "zorv_lib::media";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return trim_end(s);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only pages the program itself opened may reach it: a Host of our loopback address or
// localhost with our port. A foreign name that resolves to 127.0.0.1 (DNS rebinding) may not.
bool host_allowed(const std::vector<std::string>& header_lines, std::uint16_t port) {
  std::optional<std::string> host;
  for (const auto& line : header_lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos || lower(trim(std::string_view(line).substr(0, colon))) != "host") continue;
    if (host) return false;
    host = lower(trim(std::string_view(line).substr(colon + 1)));
  }
  if (!host) return false;
  return *host == fmt::format("127.0.0.1:{}", port) || *host == fmt::format("localhost:{}", port);
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

void serve_asset(int socket, std::string_view method, std::string_view path, const ServerOptions& options) {
  auto asset = options.assets ? options.assets(path) : std::nullopt;
  if (!asset) return write_http_status(socket, "404 Not Found");
  std::string content_type = path.ends_with(".wasm") ? std::string("application/wasm") : asset->content_type;
  std::string extra = "Cache-Control: no-cache\r\n";
  if (asset->csp) extra += fmt::format("Content-Security-Policy: {}\r\n", *asset->csp);
  write_http_response(socket, method, "200 OK", content_type, asset->bytes, extra);
}

// Reads the head and answers; false when the connection is dropped without an answer.
bool answer_request(const net::Fd& socket, const ServerOptions& options) {
  if (!set_timeout(socket.get(), SO_RCVTIMEO, options.receive_timeout) ||
      !set_timeout(socket.get(), SO_SNDTIMEO, options.send_timeout))
    return false;
  net::Fd reading(::dup(socket.get()));
  if (!reading.valid()) return false;
  HeadReader reader(reading.get());

  auto request_line = reader.read_line(kLargestHead);
  if (!request_line) return false;
  std::size_t head_bytes = request_line->size();
  std::vector<std::string> header_lines;
  for (;;) {
    auto line = reader.read_line(kLargestHead + 2 - std::min(head_bytes, kLargestHead));
    if (!line) return false;
    if (line->empty() || *line == "\n" || *line == "\r\n") break;
    head_bytes += line->size();
    if (head_bytes > kLargestHead) {
      write_http_status(socket.get(), "431 Request Header Fields Too Large");
      return true;
    }
    header_lines.emplace_back(trim_end(*line));
  }

  auto words = split_whitespace(*request_line);
  std::string_view method = words.empty() ? "" : words[0];
  std::string_view target = words.size() > 1 ? words[1] : "";
  if (method != "GET" && method != "HEAD") {
    write_http_status(socket.get(), "405 Method Not Allowed");
    return true;
  }
  if (!host_allowed(header_lines, options.port)) {
    write_http_status(socket.get(), "403 Forbidden");
    return true;
  }

  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.size() >= 13 && path.starts_with("/_zorv/media/")) {
    if (!options.media) {
      write_http_status(socket.get(), "501 Not Implemented");
    } else if (auto answer = options.media(target, header_lines); answer.status_only) {
      write_http_status(socket.get(), answer.status);
    } else {
      write_http_response(socket.get(), method, answer.status, answer.content_type, answer.body, answer.extra_headers);
    }
  } else if (path == "/_zorv/clear-cache") {
    write_http_response(socket.get(), method, "200 OK", "text/plain", {},
                        "Clear-Site-Data: \"cache\"\r\nCache-Control: no-store\r\n");
  } else {
    serve_asset(socket.get(), method, path, options);
  }
  return true;
}

// Closing a socket with unread input makes the kernel send a reset, which can destroy the
// answer before the client reads it (a 431 after a flood of header bytes, a request body).
// So end our side first and drain a little of what is left before closing.
void linger_close(const net::Fd& socket) {
  ::shutdown(socket.get(), SHUT_WR);
  set_timeout(socket.get(), SO_RCVTIMEO, std::chrono::milliseconds(200));
  char sink[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (std::size_t total = 0; total < (1u << 20) && std::chrono::steady_clock::now() < deadline;) {
    ssize_t n = ::recv(socket.get(), sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace

void serve_connection(net::Fd socket, const ServerOptions& options) {
  if (answer_request(socket, options)) linger_close(socket);
}



struct LocalServer::Shared {
  net::Fd listener;
  ServerOptions options;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t active = 0;
};

namespace {

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The connection cap keeps a local flood from starting threads without end: past it the
// accept loop waits for a slot and the kernel's backlog holds the newcomers.
void accept_loop(const std::shared_ptr<LocalServer::Shared>& shared);

}  // namespace

std::expected<std::unique_ptr<LocalServer>, std::string> LocalServer::start(net::Fd listener, ServerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->listener = std::move(listener);
  shared->options = std::move(options);
  std::unique_ptr<LocalServer> server(new LocalServer(shared));
  try {
    server->accept_thread_ = std::thread([shared] {
      name_thread("zorv-served");
      accept_loop(shared);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return server;
}

LocalServer::~LocalServer() {
  if (accept_thread_.joinable()) {
    // The program's server lives as long as the process; only tests and benchmarks stop one.
    stop();
  }
}

void LocalServer::stop() {
  shared_->stopping = true;
  ::shutdown(shared_->listener.get(), SHUT_RDWR);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->changed.notify_all();
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->active == 0; });
}

namespace {

void accept_loop(const std::shared_ptr<LocalServer::Shared>& shared) {
  auto backoff = shared->options.accept_backoff_first;
  while (!shared->stopping) {
    {
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return shared->active < shared->options.max_connections || shared->stopping; });
      if (shared->stopping) return;
    }
    int fd = ::accept4(shared->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (shared->stopping) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait before trying again instead of spinning a core.
      log(kTarget)->debug("accept failed: {}", net::describe(std::error_code(errno, std::system_category())));
      std::unique_lock lock(shared->mutex);
      shared->changed.wait_for(lock, backoff, [&] { return shared->stopping.load(); });
      backoff = std::min(backoff * 2, shared->options.accept_backoff_max);
      continue;
    }
    backoff = shared->options.accept_backoff_first;
    net::Fd socket(fd);
    {
      std::lock_guard lock(shared->mutex);
      ++shared->active;
    }
    try {
      std::thread([shared, socket = std::move(socket)]() mutable {
        name_thread("zorv-served-one");
        serve_connection(std::move(socket), shared->options);
        std::lock_guard lock(shared->mutex);
        --shared->active;
        shared->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(shared->mutex);
      --shared->active;
    }
  }
}

}  // namespace

}  // namespace zorv_lib::media
