// One accepted connection of the local server: reads the head within one deadline, answers
// within another, then ends its side and drains what the client still sends before closing
// (closing with unread input would make the kernel reset the answer away).
#pragma once

#include <array>
#include <memory>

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

 private:
  void read_head();
  void on_head_bytes(const boost::system::error_code& error, std::size_t size);
  void answer_head();
  void run_media(MediaRequest request);
  void write(Answer answer);
  void send_file();
  void wait_writable();
  void answer_sent();
  void drain();
  void arm_deadline(std::chrono::milliseconds limit);
  void close();

  std::shared_ptr<LocalServer::Core> core_;  // first: outlives the socket and the timer
  std::size_t loop_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::array<char, 8192> buffer_;
  HeadParser parser_;
  Answer answer_;
  std::size_t drained_ = 0;
  std::size_t head_sent_ = 0;
  std::size_t file_sent_ = 0;
};

}  // namespace zorv_lib::media
