#pragma once
// Engine side of a data channel's events (module webrtc_bridge::data_channel::ffi). They arrive
// on the library's signaling thread, one at a time per channel.
#include <cstdint>
#include <memory>
#include <span>

#include "livekit_ffi/records.h"

namespace webrtc_bridge::data_channel::ffi {

class DataChannelObserver {
 public:
  virtual ~DataChannelObserver() = default;
  virtual void on_state_change(livekit_ffi::DataState) {}
  // The bytes are valid only during the call; copy what you keep.
  virtual void on_message(std::span<const uint8_t> /*data*/, bool /*binary*/) {}
  virtual void on_buffered_amount_change(uint64_t /*sent_data_size*/) {}
};

// The box a registered data channel observer lives in: one reference of the engine's observer.
class DataChannelObserverWrapper {
 public:
  explicit DataChannelObserverWrapper(std::shared_ptr<DataChannelObserver> observer)
      : observer_(std::move(observer)) {}
  ~DataChannelObserverWrapper();
  DataChannelObserverWrapper(const DataChannelObserverWrapper&) = delete;
  DataChannelObserverWrapper& operator=(const DataChannelObserverWrapper&) = delete;

  void on_state_change(livekit_ffi::DataState state);
  void on_message(std::span<const uint8_t> data, bool binary);
  void on_buffered_amount_change(uint64_t sent_data_size);

 private:
  std::shared_ptr<DataChannelObserver> observer_;
};

}  // namespace webrtc_bridge::data_channel::ffi
