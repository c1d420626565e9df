#pragma once
// One accepted signaling WebSocket of the test server.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/livekit_protocol.h"

namespace livekit_test {

class SignalSession {
 public:
  virtual ~SignalSession() = default;

  // The upgrade request's path ("/rtc" or "/rtc/v1") and query.
  virtual const std::string& path() const = 0;
  virtual const std::string& query() const = 0;

  // Queues a message to the client (thread-safe).
  virtual void send(livekit_protocol::SignalResponse response) = 0;
  // Closes the WebSocket with a close frame.
  virtual void close() = 0;
  // Drops the TCP connection without a close frame.
  virtual void drop() = 0;
  // Stops answering: reads continue, nothing more is written (pings go unanswered).
  virtual void go_silent() = 0;
  // Stops reading after the message being read, so the client's writes back up.
  virtual void hold_reads() = 0;
  // Reads again after hold_reads().
  virtual void resume_reads() = 0;

  // What the client sent, in order.
  virtual std::vector<livekit_protocol::SignalRequest> received() const = 0;
  // Waits (real time) until `n` requests arrived.
  virtual bool wait_for_received(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const = 0;
  // Whether the client's side has ended (close frame or connection gone).
  virtual bool ended() const = 0;
  virtual bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) const = 0;
  // Whether the client ended its side with a WebSocket close frame (not a bare TCP end).
  virtual bool ended_with_close_frame() const = 0;
};

}  // namespace livekit_test
