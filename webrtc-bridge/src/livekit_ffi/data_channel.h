#pragma once
// One SCTP data channel: label, id, state, sending one message, and one engine observer at a
// time. Events reach the observer on the signaling thread.
#include <api/data_channel_interface.h>

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "livekit_ffi/records.h"
#include "webrtc_bridge/data_channel.h"

namespace livekit_ffi {

class RtcRuntime;
class DataChannel;

class NativeDataChannelObserver final : public webrtc::DataChannelObserver {
 public:
  NativeDataChannelObserver(std::unique_ptr<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper> box,
                            const DataChannel* channel)
      : box_(std::move(box)), channel_(channel) {}

  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sent_data_size) override;

 private:
  std::unique_ptr<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper> box_;
  const DataChannel* channel_;
};

class DataChannel {
 public:
  DataChannel(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Replaces the registered observer; the earlier box is dropped.
  void register_observer(std::unique_ptr<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper> box) const;
  // True when the library took the message for sending (false when not open or the buffer is full).
  // Blocks until the signaling thread has done it.
  bool send(std::span<const uint8_t> data, bool binary) const;
  // Binary messages to send in order, and what becomes of them.
  using Messages = std::vector<std::shared_ptr<const std::vector<uint8_t>>>;
  using Sent = std::move_only_function<void(std::vector<size_t> refused)>;
  // Sends `messages` as binary messages from the signaling thread, the channel's own, in one
  // task there, without waiting for it: the caller's thread never blocks on the library. There,
  // after the last one, `sent` hears the indices of those the library refused (all of them once
  // this wrapper is gone). Neither runs if the runtime stops first. Any thread.
  void post_send(Messages messages, Sent sent) const;
  std::string label() const { return channel_->label(); }
  int32_t id() const { return channel_->id(); }
  DataState state() const { return static_cast<DataState>(channel_->state()); }
  uint64_t buffered_amount() const { return channel_->buffered_amount(); }
  // Starts closing the channel (both ends see it go to closing, then closed).
  void close() const { channel_->Close(); }

 private:
  void unregister_observer() const;

  // What a posted send reaches the channel through: tasks waiting on the signaling thread hold
  // this, never the wrapper (whose last release there would end the runtime on its own thread).
  struct SendTarget {
    explicit SendTarget(webrtc::DataChannelInterface* c) : channel(c) {}
    std::mutex mutex;
    webrtc::DataChannelInterface* channel;  // guarded by mutex; null once the wrapper goes
  };

  mutable std::mutex mutex_;
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  mutable std::unique_ptr<NativeDataChannelObserver> observer_;
  std::shared_ptr<SendTarget> send_target_;
};

}  // namespace livekit_ffi
