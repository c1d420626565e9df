// One accepted connection of the local server: reads the head within one deadline (a shorter
// one until the first byte), answers within another, then ends its side and drains what the
// client still sends before closing (closing with unread input would make the kernel reset the
// answer away). Until its head is whole it is on the server's waiting list, from which the
// server may evict it for a newcomer. Its read buffer is only made once bytes arrive, so an
// idle connection costs little. Every member runs on the connection's loop unless it says.
#pragma once

#include <array>
#include <list>
#include <memory>
#include <optional>

#include "media/head_parser.h"
#include "media/request_router.h"
#include "media/server_core.h"

namespace zorv_lib::media {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<LocalServer::Core> core, std::size_t loop, tcp::socket socket);
  ~Connection();

  // Call on the connection's loop.
  void start();
  // Closes the socket and the deadline; used when the server stops, with its loops halted.
  void abort();
  // Closes it for a newcomer unless its head arrived meanwhile.
  void evict();
  std::size_t loop() const { return loop_; }  // any thread
  // The server took this connection off its waiting list (with waiting_mutex held).
  void forget_waiting_entry() { waiting_entry_.reset(); }

 private:
  void wait_first_byte();
  void read_head();
  void leave_waiting_list();
  void on_head_bytes(const boost::system::error_code& error, std::size_t size);
  void answer_head();
  void run_media(MediaRequest request);
  void write(Answer answer);
  void send_file();
  void wait_writable();
  void answer_sent();
  void drain();
  void arm_deadline(std::chrono::milliseconds limit);
  void arm_deadline_at(asio::steady_timer::time_point when);
  void close();

  std::shared_ptr<LocalServer::Core> core_;  // first: outlives the socket and the timer
  std::size_t loop_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::unique_ptr<std::array<char, 8192>> buffer_;  // made when the first bytes arrive
  asio::steady_timer::time_point accepted_ = asio::steady_timer::clock_type::now();
  bool head_done_ = false;
  // Its place on the server's waiting list; guarded by the server's waiting_mutex.
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> waiting_entry_;
  HeadParser parser_;
  Answer answer_;
  std::size_t drained_ = 0;
  std::size_t head_sent_ = 0;
  std::size_t file_sent_ = 0;
};

}  // namespace zorv_lib::media
