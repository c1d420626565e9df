/*
 * Sends frames of packets over one data channel without letting its buffer grow far past a
 * threshold. Producers put a frame into a shared queue under a mutex and wake the task. The task
 * takes a frame once the last one is fully handed over, sends packets while the count of buffered
 * bytes allows it, and lowers that count when the channel reports bytes sent. The pending packets
 * and the count belong to the task alone, so they need no lock.
 */
#include "rtc_engine/data_channel_sender.h"

#include "webrtc_bridge/data_channel.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"

namespace livekit::rtc_engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "livekit::rtc_engine::dc_sender";

class BridgeSendChannel final : public SendChannel {
 public:
  // Held by shared ownership, because both the library's wrapper and the channel object refer to
  // it. The mutex guards only the callback, which may be replaced while the library's thread
  // reports.
  struct Observer final : webrtc_bridge::data_channel::ffi::DataChannelObserver {
    std::mutex mutex;
    std::function<void(uint64_t)> callback;
    MessageHandler on_message_handler;  // fixed before registration
    void on_message(std::span<const uint8_t> data, bool binary) override {
      if (on_message_handler) on_message_handler(data, binary);
    }
    void on_buffered_amount_change(uint64_t sent) override {
      std::function<void(uint64_t)> cb;
      {
        std::lock_guard lock(mutex);
        // The callback is copied under the lock and run outside it, so it may itself set a new
        // callback without a deadlock.
        cb = callback;
      }
      if (cb) cb(sent);
    }
  };

  BridgeSendChannel(std::shared_ptr<livekit_ffi::DataChannel> channel, MessageHandler on_message)
      : channel_(std::move(channel)) {
    // The handler must be in place before registration: from then on messages may arrive on
    // another thread, which reads it without a lock.
    observer_->on_message_handler = std::move(on_message);
    channel_->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(observer_));
  }
  std::string label() const override { return channel_->label(); }
  bool send(const Packet& packet) override { return channel_->send(std::span<const uint8_t>(packet), true); }
  void on_bytes_sent(std::function<void(uint64_t)> callback) override {
    std::lock_guard lock(observer_->mutex);
    observer_->callback = std::move(callback);
  }

 private:
  std::shared_ptr<livekit_ffi::DataChannel> channel_;
  std::shared_ptr<Observer> observer_ = std::make_shared<Observer>();
};

}  // namespace

std::shared_ptr<SendChannel> bridge_send_channel(std::shared_ptr<livekit_ffi::DataChannel> channel,
                                                 MessageHandler on_message) {
  return std::make_shared<BridgeSendChannel>(std::move(channel), std::move(on_message));
}

void flush_pending(SendChannel& channel, std::deque<Packet>& pending, uint64_t& buffered, uint64_t threshold) {
  // The threshold is tested before a packet and not with its size added, so the count may pass it
  // by one packet. At a threshold of 8192, a count of 8000 and a packet of 5000 bytes give 13000,
  // and sending stops there.
  while (buffered <= threshold && !pending.empty()) {
    Packet packet = std::move(pending.front());
    pending.pop_front();
    if (channel.send(packet)) {
      buffered += packet.size();
    } else {
      zorv_rt::logger(kTarget)->error("Failed to send data: failed to send data, dc not open? send buffer is full ?");
    }
  }
}

DataChannelSender::DataChannelSender(DataChannelSenderOptions options)
    : shared_(std::make_shared<Shared>()),
      channel_(std::move(options.channel)),
      close_(std::move(options.close)),
      threshold_(options.low_buffer_threshold) {}

std::optional<Frame> DataChannelSender::send(Frame frame) {
  std::optional<Frame> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    // The oldest frame makes way when the queue is full, so a producer never waits and the newest
    // data gets through.
    if (shared_->queue.size() >= shared_->max_queued_frames) {
      dropped = std::move(shared_->queue.front());
      shared_->queue.pop_front();
    }
    shared_->queue.push_back(std::move(frame));
  }
  shared_->notify.notify_one();
  return dropped;
}

asio::awaitable<void> DataChannelSender::run() {
  auto log = zorv_rt::logger(kTarget);
  const std::string label = channel_->label();
  log->debug("Send task started for data channel '{}'", label);
  auto [sent_tx, sent_rx] = zorv_rt::mpsc::unbounded_channel<uint64_t>();
  // The callback holds only a weak sender, so a channel that outlives the task does not keep the
  // report queue open; after the task ends, upgrade fails and reports are ignored.
  channel_->on_bytes_sent([weak = sent_tx.downgrade()](uint64_t n) {
    if (auto tx = weak.upgrade()) (void)tx->send(n);
  });
  std::deque<Packet> pending;
  uint64_t buffered = 0;
  auto take_frame = [this]() -> std::optional<Frame> {
    std::lock_guard lock(shared_->mutex);
    if (shared_->queue.empty()) return std::nullopt;
    Frame f = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return f;
  };

  for (;;) {
    // While packets of the last frame remain or the buffer is above the threshold, the next frame
    // stays in the shared queue, where a newer one can still replace it.
    const bool want_frame = pending.empty() && buffered <= threshold_;
    if (want_frame) {
      if (auto frame = take_frame()) {
        for (auto& p : *frame) pending.push_back(std::move(p));
        flush_pending(*channel_, pending, buffered, threshold_);
        continue;
      }
    }
    auto notified = shared_->notify.notified();
    // The waiter is armed before the second look at the queue, so a frame queued after the first
    // look is either found now or wakes the wait below.
    notified.enable();
    if (want_frame) {
      if (auto frame = take_frame()) {
        for (auto& p : *frame) pending.push_back(std::move(p));
        flush_pending(*channel_, pending, buffered, threshold_);
        continue;
      }
    }
    auto ready = co_await zorv_rt::select(sent_rx, zorv_rt::when(want_frame, notified), *close_);
    if (ready.index() == 2) break;
    if (ready.index() == 1) continue;  // a frame was queued: look again
    auto& sent = std::get<0>(ready);
    if (!sent) break;  // cannot happen while the task holds a sender
    // More bytes reported than counted would wrap the unsigned difference to a huge number and
    // block sending, so the count restarts at 0.
    if (*sent > buffered) {
      log->error("Unexpected buffer amount");
      buffered = 0;
    } else {
      buffered -= *sent;
    }
    flush_pending(*channel_, pending, buffered, threshold_);
  }

  std::deque<Frame> left;
  {
    std::lock_guard lock(shared_->mutex);
    // Swapped out under the lock so that the sizes can be added up without holding up producers.
    left.swap(shared_->queue);
  }
  if (!left.empty()) {
    uint64_t bytes = 0;
    for (auto& f : left)
      for (auto& p : f) bytes += p.size();
    log->info("{} byte(s) remain in queue", bytes);
  }
  log->debug("Send task ended for data channel '{}'", label);
}

}  // namespace livekit::rtc_engine
