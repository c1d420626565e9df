/*
 * Forwards data channel events to the shared observer, each under ffi_entry with a label naming
 * the method, so an observer's exception ends the process with that label.
 */
#include "webrtc_bridge/data_channel.h"

#include "webrtc_bridge/ffi_guard.h"

namespace webrtc_bridge::data_channel::ffi {

// A macro, because adjacent string literals join at compile time; a constexpr variable could not
// be joined this way.
#define ZORV_DC_WRAPPER "webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper"

DataChannelObserverWrapper::~DataChannelObserverWrapper() {
  ffi_entry("<" ZORV_DC_WRAPPER " as Drop>::drop", [&] { observer_.reset(); });
}

void DataChannelObserverWrapper::on_state_change(livekit_ffi::DataState state) {
  ffi_entry(ZORV_DC_WRAPPER "::on_state_change", [&] { observer_->on_state_change(state); });
}

// The span is passed on without copying the bytes, so it must stay valid until the observer
// returns.
void DataChannelObserverWrapper::on_message(std::span<const uint8_t> data, bool binary) {
  ffi_entry(ZORV_DC_WRAPPER "::on_message", [&] { observer_->on_message(data, binary); });
}

void DataChannelObserverWrapper::on_buffered_amount_change(uint64_t sent_data_size) {
  ffi_entry(ZORV_DC_WRAPPER "::on_buffered_amount_change",
            [&] { observer_->on_buffered_amount_change(sent_data_size); });
}

}  // namespace webrtc_bridge::data_channel::ffi
