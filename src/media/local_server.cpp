#include "media/local_server.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "lib/log.h"
#include "media/connection.h"

namespace zorv_lib::media {
namespace {

constexpr std::string_view kTarget = "zorv_lib::media";

}  // namespace

LocalServer::Core::Core(ServerOptions opts)
    : options(std::move(opts)), media_workers(std::max<std::size_t>(options.media_threads, 1), "zorv-served-one") {
  for (std::size_t i = 0; i < std::max<std::size_t>(options.io_threads, 1); ++i)
    loops.push_back(std::make_unique<asio::io_context>(1));
  // Make each loop's reactor now: made lazily, its descriptors could not be had when a
  // connection first arrives with the process out of descriptors.
  for (auto& loop : loops) {
    tcp::socket socket(*loop);
    asio::steady_timer timer(*loop);
  }
}

bool LocalServer::Core::is_stopped() {
  std::lock_guard lock(mutex);
  return stopped;
}

void LocalServer::Core::post_to(std::size_t index, std::function<void()> job) {
  std::unique_lock lock(mutex);
  if (stopped) return;
  asio::post(*loops[index], std::move(job));
}

void LocalServer::Core::release_slot() {
  --active;
  if (accept_paused.exchange(false)) post_to(0, [self = shared_from_this()] { self->accept_next(); });
}

// Runs on the first loop. Past the connection cap the listener rests and the kernel's
// backlog holds newcomers; the last connection to end wakes it.
void LocalServer::Core::accept_next() {
  if (is_stopped()) return;
  if (active >= options.max_connections) {
    accept_paused = true;
    // A connection may have ended between the check and the flag; then nobody would wake us.
    if (active >= options.max_connections || !accept_paused.exchange(false)) return;
  }
  std::size_t loop = next_loop++ % loops.size();
  acceptor->async_accept(*loops[loop], [self = shared_from_this(), loop](const boost::system::error_code& error,
                                                                          tcp::socket socket) {
    if (error == asio::error::operation_aborted || self->is_stopped()) return;
    if (error) {
      // Out of descriptors or memory: wait before trying again instead of spinning a core.
      log(kTarget)->debug("accept failed: {}", error.message());
      self->backoff = self->backoff.count() ? std::min(self->backoff * 2, self->options.accept_backoff_max)
                                            : self->options.accept_backoff_first;
      self->backoff_timer->expires_after(self->backoff);
      self->backoff_timer->async_wait([self](const boost::system::error_code& wait_error) {
        if (!wait_error) self->accept_next();
      });
      return;
    }
    self->backoff = std::chrono::milliseconds(0);
    ++self->active;
    auto connection = std::make_shared<Connection>(self, loop, std::move(socket));
    self->post_to(loop, [connection] { connection->start(); });
    self->accept_next();
  });
}

std::expected<std::unique_ptr<LocalServer>, std::string> LocalServer::start(net::Fd listener, ServerOptions options) {
  auto core = std::make_shared<Core>(std::move(options));
  boost::system::error_code error;
  core->acceptor = std::make_unique<tcp::acceptor>(*core->loops[0]);
  core->acceptor->assign(tcp::v4(), listener.get(), error);
  if (error) return std::unexpected(error.message());
  listener.release();
  core->backoff_timer = std::make_unique<asio::steady_timer>(*core->loops[0]);
  asio::post(*core->loops[0], [core] { core->accept_next(); });
  std::unique_ptr<LocalServer> server(new LocalServer(core));
  try {
    for (auto& loop : core->loops) {
      core->threads.emplace_back([loop = loop.get()] {
        pthread_setname_np(pthread_self(), "zorv-served");
        auto work = asio::make_work_guard(*loop);
        loop->run();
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
  for (auto& loop : core->loops) loop->stop();
  for (auto& thread : core->threads)
    if (thread.joinable()) thread.join();
  // The loops are halted: close everything from here, then let the loops run the aborted
  // handlers once so that nothing of the server is left waiting in them.
  boost::system::error_code ignored;
  core->acceptor->close(ignored);
  core->backoff_timer->cancel();
  {
    std::lock_guard lock(core->mutex);
    for (auto* connection : core->live) connection->abort();
  }
  for (auto& loop : core->loops) {
    loop->restart();
    while (loop->poll() > 0) {
    }
  }
}

}  // namespace zorv_lib::media
