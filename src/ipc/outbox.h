// The outgoing queue of one connection. Sending never waits; the queue is bounded, and a
// client that lets it fill up (it stopped reading) loses its connection instead of our memory.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zorv_rt/notify.h"

namespace zorv_lib::ipc {

class Outbox {
 public:
  // `on_overflow` runs once, inside the send that found the queue full.
  Outbox(std::size_t max_bytes, std::size_t max_texts, std::function<void()> on_overflow);

  // Queues a text; dropped when the queue is closed or the writer has stopped.
  void send(std::string text);
  // No more texts: the writer writes what is queued, then ends.
  void close();
  // The writer has stopped: what is queued and what comes later is dropped.
  void stop();

  // The next text, or none once the queue is closed and empty (or stopped).
  boost::asio::awaitable<std::optional<std::string>> next();

  bool overflowed() const;

 private:
  std::optional<std::string> take_locked();

  const std::size_t max_bytes_;
  const std::size_t max_texts_;
  std::function<void()> on_overflow_;
  mutable std::mutex mutex_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
  bool overflowed_ = false;
  zorv_rt::Notify ready_;
};

}  // namespace zorv_lib::ipc
