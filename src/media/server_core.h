// What the local server's threads share: the event loops, the listener, the connection slots
// and the media workers. Private to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "media/local_server.h"
#include "media/worker_pool.h"

namespace zorv_lib::media {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Connection;

struct LocalServer::Core : std::enable_shared_from_this<LocalServer::Core> {
  explicit Core(ServerOptions options);

  ServerOptions options;
  // One event loop per thread, so a connection's handlers never run concurrently; the
  // listener lives on the first and hands connections round-robin to all of them.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> backoff_timer;
  std::chrono::milliseconds backoff{0};
  std::size_t next_loop = 0;
  WorkerPool media_workers;

  std::atomic<std::size_t> active{0};
  std::atomic<bool> accept_paused{false};

  // Guards `stopped` and the registry of live connections; posting to a loop checks
  // `stopped` under it, so nothing reaches a loop once stop() has begun.
  std::mutex mutex;
  bool stopped = false;
  std::set<Connection*> live;

  bool is_stopped();
  // Runs `job` on loop `index` unless the server is stopping.
  void post_to(std::size_t index, std::function<void()> job);
  void accept_next();
  void release_slot();
};

}  // namespace zorv_lib::media
