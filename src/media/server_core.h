// What the local server's threads share: the event loops, the listener, the connection slots
// and the media workers. Private to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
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

  // One event loop per thread, so a connection's handlers never run concurrently. Each loop
  // accepts on its own handle of the listening socket and serves what it accepted, so no
  // connection is handed between threads.
  struct Loop {
    std::unique_ptr<asio::io_context> context;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> backoff_timer;
    std::chrono::milliseconds backoff{0};
    std::atomic<bool> paused{false};
    // Accepted while every slot was taken (another loop's accept was already under way); served
    // first when a slot frees. Touched on this loop's thread only.
    std::deque<tcp::socket> parked;
    // Connections served by this loop, so stop() can close them.
    std::mutex live_mutex;
    std::set<Connection*> live;
  };

  ServerOptions options;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  WorkerPool media_workers;

  std::atomic<std::size_t> active{0};

  // Posting to a loop checks `stopped` under `mutex`, so nothing reaches a loop once stop()
  // has begun; everything else only reads the flag.
  std::mutex mutex;
  std::atomic<bool> stopped{false};

  bool is_stopped();
  // Runs `job` on loop `index` unless the server is stopping.
  void post_to(std::size_t index, std::function<void()> job);
  void accept_next(std::size_t index);
  bool claim_slot();  // false when every slot is taken
  void release_slot();
};

}  // namespace zorv_lib::media
