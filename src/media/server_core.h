// What the local server's threads share: the event loops, the listener, the connection slots
// and the media workers. Private to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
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

  std::size_t max_connections;  // the option, bounded by the descriptor limit
  std::atomic<std::size_t> active{0};
  // Requests parked on any loop for a slot: while there are some, a newcomer that has sent
  // nothing gets no slot (it would take the one an eviction freed for them).
  std::atomic<std::size_t> parked_requests{0};

  // Connections still waiting for their whole head, oldest first: the ones closed to make room
  // for a newcomer at the cap. Each entry is removed by its connection (or by the eviction).
  std::mutex waiting_mutex;
  std::list<std::weak_ptr<Connection>> waiting;  // guarded by waiting_mutex

  // Posting to a loop checks `stopped` under `mutex`, so nothing reaches a loop once stop()
  // has begun; everything else only reads the flag.
  std::mutex mutex;
  std::atomic<bool> stopped{false};

  bool is_stopped();
  // Runs `job` on loop `index` unless the server is stopping.
  void post_to(std::size_t index, std::function<void()> job);
  // `after_release`: woken because a connection ended.
  void accept_next(std::size_t index, bool after_release = false);
  bool claim_slot();  // false when every slot is taken
  void release_slot();
  // Closes the connection that has waited longest for its head, on its own loop; its slot
  // then serves a parked newcomer. Nothing when every connection has its head.
  void evict_oldest_waiting();
  bool has_waiting();
};

}  // namespace zorv_lib::media
