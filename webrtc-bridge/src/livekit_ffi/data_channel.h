#pragma once
// One SCTP data channel: label, id, state, sending one message, and one engine observer at a
// time. Events reach the observer on the signaling thread.
#include <api/data_channel_interface.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>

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
  bool send(std::span<const uint8_t> data, bool binary) const;
  std::string label() const { return channel_->label(); }
  int32_t id() const { return channel_->id(); }
  DataState state() const { return static_cast<DataState>(channel_->state()); }
  uint64_t buffered_amount() const { return channel_->buffered_amount(); }
  // Starts closing the channel (both ends see it go to closing, then closed).
  void close() const { channel_->Close(); }

 private:
  void unregister_observer() const;

  mutable std::mutex mutex_;
  std::shared_ptr<RtcRuntime> runtime_;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  mutable std::unique_ptr<NativeDataChannelObserver> observer_;
};

}  // namespace livekit_ffi
