#include "media/local_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "lib/log.h"
#include "media/connection.h"

namespace zorv_lib::media {
namespace {

constexpr std::string_view kTarget = "zorv_lib::media";

// A quarter of the soft descriptor limit: the rest of the program needs descriptors too.
std::size_t descriptor_bound(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  return std::min<std::size_t>(wanted, std::max<std::size_t>(limit.rlim_cur / 4, 8));
}

}  // namespace

LocalServer::Core::Core(ServerOptions opts)
    : options(std::move(opts)),
      media_workers(std::max<std::size_t>(options.media_threads, 1), "zorv-served-one"),
      max_connections(descriptor_bound(options.max_connections)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->context = std::make_unique<asio::io_context>(1);
    // Made now, with their reactor: made lazily, the reactor's descriptors could not be had
    // when a connection first arrives with the process out of descriptors.
    loop->acceptor = std::make_unique<tcp::acceptor>(*loop->context);
    loop->backoff_timer = std::make_unique<asio::steady_timer>(*loop->context);
    loops.push_back(std::move(loop));
  }
}

bool LocalServer::Core::is_stopped() { return stopped.load(std::memory_order_acquire); }

void LocalServer::Core::post_to(std::size_t index, std::function<void()> job) {
  std::unique_lock lock(mutex);
  if (stopped) return;
  asio::post(*loops[index]->context, std::move(job));
}

bool LocalServer::Core::claim_slot() {
  auto taken = active.load();
  while (taken < max_connections)
    if (active.compare_exchange_weak(taken, taken + 1)) return true;
  return false;
}

void LocalServer::Core::release_slot() {
  --active;
  for (std::size_t i = 0; i < loops.size(); ++i)
    if (loops[i]->paused.exchange(false)) post_to(i, [self = shared_from_this(), i] { self->accept_next(i, true); });
}

bool LocalServer::Core::has_waiting() {
  std::lock_guard lock(waiting_mutex);
  return !waiting.empty();
}

void LocalServer::Core::evict_oldest_waiting() {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(waiting_mutex);
    // An expired entry belongs to a connection being destroyed, which removes it itself.
    for (auto it = waiting.begin(); it != waiting.end() && !victim; ++it) {
      victim = it->lock();
      if (!victim) continue;
      victim->forget_waiting_entry();
      waiting.erase(it);
      break;
    }
  }
  if (!victim) return;
  const auto loop = victim->loop();
  post_to(loop, [victim = std::move(victim)] { victim->evict(); });
}

// Runs on loop `index`. Past the connection cap a newcomer that has sent its request is parked
// and the connection that has waited longest for its head is closed for it; a newcomer that
// has sent nothing is closed. When every connection has its head, the loop stops accepting
// and the kernel's backlog holds newcomers until one ends.
void LocalServer::Core::accept_next(std::size_t index, bool after_release) {
  if (is_stopped()) return;
  auto& loop = *loops[index];
  auto slots_taken = [&] {
    if (active < max_connections) return false;
    loop.paused = true;
    // A connection may have ended between the check and the flag; then nobody would wake us.
    return active >= max_connections || !loop.paused.exchange(false);
  };
  while (!loop.parked.empty()) {
    if (!claim_slot()) {
      // Woken by a slot that another loop's request took: ask for another eviction.
      if (after_release) evict_oldest_waiting();
      if (slots_taken() || !claim_slot()) return;
    }
    std::make_shared<Connection>(shared_from_this(), index, std::move(loop.parked.front()))->start();
    loop.parked.pop_front();
    --parked_requests;
  }
  // At the cap the loop goes on taking connections while some connection still waits for its
  // head (it can make room for a request, and idle newcomers are closed); it stops only when
  // every connection has its head.
  if (active >= max_connections && !has_waiting() && slots_taken()) return;
  loop.acceptor->async_accept([self = shared_from_this(), index](const boost::system::error_code& error,
                                                                  tcp::socket socket) {
    if (error == asio::error::operation_aborted || self->is_stopped()) return;
    auto& loop = *self->loops[index];
    if (error) {
      // Out of descriptors or memory: wait before trying again instead of spinning a core.
      log(kTarget)->debug("accept failed: {}", error.message());
      loop.backoff = loop.backoff.count() ? std::min(loop.backoff * 2, self->options.accept_backoff_max)
                                          : self->options.accept_backoff_first;
      loop.backoff_timer->expires_after(loop.backoff);
      loop.backoff_timer->async_wait([self, index](const boost::system::error_code& wait_error) {
        if (!wait_error) self->accept_next(index);
      });
      return;
    }
    loop.backoff = std::chrono::milliseconds(0);
    // Under pressure (at the cap, or requests parked for a slot) a newcomer that has sent
    // nothing is idle itself, and goes at once: the queue of connections not yet taken drains
    // at full speed under a flood. One whose request is in takes the place of a connection
    // still waiting for its head.
    boost::system::error_code ignored;
    const bool has_request = socket.available(ignored) > 0;
    if (!has_request && self->parked_requests > 0) return self->accept_next(index);
    if (!self->claim_slot()) {
      if (!has_request) return self->accept_next(index);
      loop.parked.push_back(std::move(socket));
      ++self->parked_requests;
      self->evict_oldest_waiting();
    } else {
      std::make_shared<Connection>(self, index, std::move(socket))->start();
    }
    self->accept_next(index);
  });
}

std::expected<std::unique_ptr<LocalServer>, std::string> LocalServer::start(net::Fd listener, ServerOptions options) {
  auto core = std::make_shared<Core>(std::move(options));
  const int listening = listener.get();
  // Listening again only lengthens the queue of connections not yet accepted (to the system's
  // bound): a burst of connections, idle ones included, must not make newcomers' SYNs drop.
  ::listen(listening, SOMAXCONN);
  // The system hands over a connection once its first bytes are in (or after a second without
  // any): a request overtakes any number of idle connections queued before it.
  const int defer_seconds = 1;
  ::setsockopt(listening, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  for (std::size_t i = 0; i < core->loops.size(); ++i) {
    int fd = i == 0 ? listening : ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(net::describe(std::error_code(errno, std::system_category())));
    boost::system::error_code error;
    core->loops[i]->acceptor->assign(tcp::v4(), fd, error);
    if (error) {
      if (i != 0) ::close(fd);
      return std::unexpected(error.message());
    }
    if (i == 0) listener.release();
  }
  for (std::size_t i = 0; i < core->loops.size(); ++i)
    asio::post(*core->loops[i]->context, [core, i] { core->accept_next(i); });
  std::unique_ptr<LocalServer> server(new LocalServer(core));
  try {
    for (auto& loop : core->loops) {
      core->threads.emplace_back([context = loop->context.get()] {
        pthread_setname_np(pthread_self(), "zorv-served");
        // sendfile to a client that has gone raises SIGPIPE, which would end the whole program:
        // blocked here, the call fails with EPIPE and only that connection closes.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        auto work = asio::make_work_guard(*context);
        context->run();
      });
    }
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return server;
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::stop() {
  if (!core_) return;
  auto core = std::move(core_);
  {
    std::lock_guard lock(core->mutex);
    core->stopped = true;
  }
  core->media_workers.stop();
  for (auto& loop : core->loops) loop->context->stop();
  for (auto& thread : core->threads)
    if (thread.joinable()) thread.join();
  // The loops are halted: close everything from here, then let the loops run the aborted
  // handlers once so that nothing of the server is left waiting in them.
  boost::system::error_code ignored;
  for (auto& loop : core->loops) {
    loop->acceptor->close(ignored);
    loop->backoff_timer->cancel();
  }
  for (auto& loop : core->loops) {
    std::lock_guard lock(loop->live_mutex);
    for (auto* connection : loop->live) connection->abort();
  }
  for (auto& loop : core->loops) {
    loop->context->restart();
    while (loop->context->poll() > 0) {
    }
  }
}

}  // namespace zorv_lib::media
