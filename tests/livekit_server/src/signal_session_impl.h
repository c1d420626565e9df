/*
 * Carries one client's signaling over a WebSocket and lets a test disturb it. run reads and
 * decodes requests, records them, wakes waiting tests and passes them to the SessionHooks, while
 * replies go through an outbox that write_loop empties one message at a time. Sending and closing
 * are posted to the stream's executor, so the outbox and its flags need no lock; what tests read
 * back is guarded by mu_. A shared_ptr must own the session, because posted work and coroutines
 * keep it alive through shared_from_this.
 */
#pragma once
// The WebSocket side of an accepted signaling session, over TCP or TLS.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "livekit_test/signal_session.h"
#include "protocol/codec.h"

namespace livekit_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Shared between the server's script and its sessions.
struct SessionHooks {
  // Asked again for each request that has a message, so a changed answer takes effect on open
  // sessions. An empty function means no pongs.
  std::function<bool()> auto_pong;
  std::function<void(SignalSession&, const livekit_protocol::SignalRequest&)> on_request;
  std::function<void(SignalSession&)> on_end;
};

template <class Stream>
class SignalSessionImpl final : public SignalSession, public std::enable_shared_from_this<SignalSessionImpl<Stream>> {
 public:
  SignalSessionImpl(websocket::stream<Stream> ws, std::string path, std::string query, std::shared_ptr<SessionHooks> hooks)
      : ws_(std::move(ws)), path_(std::move(path)), query_(std::move(query)), hooks_(std::move(hooks)) {
    ws_.binary(true);
  }

  const std::string& path() const override { return path_; }
  const std::string& query() const override { return query_; }

  // Encoding happens on the caller's thread and the rest on the executor, so returning does not
  // mean that anything was written.
  void send(livekit_protocol::SignalResponse response) override {
    auto bytes = livekit_protocol::encode(response);
    std::string payload(bytes.begin(), bytes.end());
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), payload = std::move(payload)]() mutable {
      self->enqueue(std::move(payload));
    });
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      // Setting the flag first stops queued messages from being written once closing begins.
      self->silent_ = true;
      asio::co_spawn(self->ws_.get_executor(), self->do_close(), asio::detached);
    });
  }

  void drop() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->silent_ = true;
      // Closing the socket makes the waiting read fail, which ends run without a close frame.
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  void go_silent() override {
    // Nothing sets the flag back, so a silenced session stays silent.
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->silent_ = true; });
  }

  void hold_reads() override { hold_reads_.store(true); }
  void resume_reads() override { hold_reads_.store(false); }

  std::vector<livekit_protocol::SignalRequest> received() const override {
    std::lock_guard lock(mu_);
    return received_;
  }

  // n counts all requests since the session began, so it returns at once if that many have already
  // come.
  bool wait_for_received(size_t n, std::chrono::milliseconds limit) const override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }

  bool ended() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }

  bool ended_with_close_frame() const override {
    std::lock_guard lock(mu_);
    return ended_ && close_frame_;
  }

  bool wait_ended(std::chrono::milliseconds limit) const override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

  // Reads until the client's side ends.
  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    for (;;) {
      // The flag is checked only between reads, every 20 ms while held.
      while (hold_reads_.load()) {
        asio::steady_timer pause(ws_.get_executor(), std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        std::lock_guard lock(mu_);
        // Only a close frame from the client gives this error; a broken or dropped connection
        // gives another.
        close_frame_ = ec == websocket::error::closed;
        break;
      }
      std::string data = beast::buffers_to_string(buffer.data());
      auto request = livekit_protocol::decode<livekit_protocol::SignalRequest>(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
      // A message that cannot be decoded is skipped: it is neither recorded nor passed on, and the
      // session goes on.
      if (!request) continue;
      {
        std::lock_guard lock(mu_);
        received_.push_back(*request);
      }
      cv_.notify_all();
      if (request->message && hooks_->auto_pong && hooks_->auto_pong()) {
        if (auto* ping = std::get_if<livekit_protocol::SignalRequest::PingReq>(&*request->message)) {
          livekit_protocol::SignalResponse pong;
          pong.message = livekit_protocol::SignalResponse::PongResp{
              livekit_protocol::Pong{ping->value.timestamp, ping->value.timestamp}};
          auto bytes = livekit_protocol::encode(pong);
          // run is already on the executor, so it may call enqueue without posting.
          enqueue(std::string(bytes.begin(), bytes.end()));
        }
      }
      if (hooks_->on_request) hooks_->on_request(*this, *request);
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    if (hooks_->on_end) hooks_->on_end(*this);
    // The server keeps its sessions for the tests to look at: an ended one lets go of its socket.
    beast::get_lowest_layer(ws_).close();
  }

 private:
  // Must run on the executor. writing_ keeps a single write_loop going, as Beast allows only one
  // write at a time on a stream.
  void enqueue(std::string payload) {
    if (silent_) return;
    outbox_.push_back(std::move(payload));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), write_loop(), asio::detached);
    }
  }

  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    while (!outbox_.empty() && !silent_) {
      // The payload is moved into the coroutine's frame, where it outlives the asynchronous write
      // that points to it.
      std::string payload = std::move(outbox_.front());
      outbox_.pop_front();
      auto [ec, n] = co_await ws_.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
    // What is left after an error or after going silent is thrown away.
    outbox_.clear();
    writing_ = false;
  }

  asio::awaitable<void> do_close() {
    auto self = this->shared_from_this();
    (void)co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }

  websocket::stream<Stream> ws_;
  std::string path_;
  std::string query_;
  std::shared_ptr<SessionHooks> hooks_;
  std::deque<std::string> outbox_;  // server thread only
  bool writing_ = false;
  bool silent_ = false;
  std::atomic<bool> hold_reads_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<livekit_protocol::SignalRequest> received_;
  bool ended_ = false;
  bool close_frame_ = false;
};

}  // namespace livekit_test
