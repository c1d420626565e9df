#pragma once
// Feeds one data channel from a task of its own: producers hand over whole frames (lists of
// packets), at most one frame waits (a newer one replaces it), and packets go to the channel
// only while the bytes it still buffers stay at or below a threshold.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "livekit_ffi/data_channel.h"
#include "zorv_rt/mpsc_unbounded.h"
#include "zorv_rt/notify.h"
#include "zorv_rt/watch.h"

namespace livekit::rtc_engine {

using Packet = std::vector<uint8_t>;
using Frame = std::vector<Packet>;

// What the sender needs of a data channel.
class SendChannel {
 public:
  virtual ~SendChannel() = default;
  virtual std::string label() const = 0;
  // Sends one binary message; false when the channel refuses it (not open, buffer full).
  virtual bool send(const Packet& packet) = 0;
  // Called (on the library's thread) with the number of bytes just sent from the buffer.
  virtual void on_bytes_sent(std::function<void(uint64_t)> callback) = 0;
};

// The bridge's data channel as a SendChannel (it takes the channel's one observer; messages
// that arrive on the channel go to `on_message`, on the library's thread).
using MessageHandler = std::function<void(std::span<const uint8_t>, bool binary)>;
std::shared_ptr<SendChannel> bridge_send_channel(std::shared_ptr<livekit_ffi::DataChannel> channel,
                                                 MessageHandler on_message = nullptr);

struct DataChannelSenderOptions {
  std::shared_ptr<SendChannel> channel;
  zorv_rt::watch::Receiver<bool> close;  // any change (or the loss of the sender) ends the task
  uint64_t low_buffer_threshold = 8192;
};

class DataChannelSender {
 public:
  explicit DataChannelSender(DataChannelSenderOptions options);

  // Queues a frame; returns the frame it replaced, if one was waiting.
  std::optional<Frame> send(Frame frame);

  // The task; spawn it once on the runtime.
  boost::asio::awaitable<void> run();

  struct Shared {
    std::mutex mutex;
    std::deque<Frame> queue;
    size_t max_queued_frames = 1;
    zorv_rt::Notify notify;
  };

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SendChannel> channel_;
  std::optional<zorv_rt::watch::Receiver<bool>> close_;
  uint64_t threshold_;
};

// The flush rule, separate for tests: sends pending packets while `buffered` is at or below
// the threshold. A refused packet is logged and not counted: the channel holds none of it,
// and counting it would stall the sender for good.
void flush_pending(SendChannel& channel, std::deque<Packet>& pending, uint64_t& buffered, uint64_t threshold);

}  // namespace livekit::rtc_engine
