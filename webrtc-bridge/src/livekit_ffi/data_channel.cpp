/*
 * Wraps a library data channel, forwarding its events to a replaceable observer and sending either
 * synchronously or in a batch posted to the signaling thread. Posted batches reach the channel
 * through a shared SendTarget, which the destructor clears, so they can outlive the wrapper. The
 * observer has a separate mutex.
 */
#include "livekit_ffi/data_channel.h"

#include <rtc_base/logging.h>

#include "livekit_ffi/rtc_runtime.h"

namespace livekit_ffi {

void NativeDataChannelObserver::OnStateChange() {
  // The state at the time of the event, read from the channel itself.
  box_->on_state_change(channel_->state());
}

// The span borrows the library's buffer; nothing is copied here.
void NativeDataChannelObserver::OnMessage(const webrtc::DataBuffer& buffer) {
  box_->on_message(std::span<const uint8_t>(buffer.data.cdata(), buffer.data.size()), buffer.binary);
}

void NativeDataChannelObserver::OnBufferedAmountChange(uint64_t sent_data_size) {
  box_->on_buffered_amount_change(sent_data_size);
}

// send_target_ reads the member channel_, already set because it is declared earlier; the
// parameter has been moved from by then.
DataChannel::DataChannel(std::shared_ptr<RtcRuntime> runtime, rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
    : runtime_(std::move(runtime)),
      channel_(std::move(channel)),
      send_target_(std::make_shared<SendTarget>(channel_.get())) {
  RTC_LOG(LS_VERBOSE) << "DataChannel::DataChannel()";
}

DataChannel::~DataChannel() {
  RTC_LOG(LS_VERBOSE) << "DataChannel::~DataChannel()";
  {
    // Waits for a posted send under way: the channel is released below.
    std::lock_guard lock(send_target_->mutex);
    send_target_->channel = nullptr;
  }
  unregister_observer();
}

void DataChannel::register_observer(
    std::unique_ptr<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper> box) const {
  std::lock_guard lock(mutex_);
  // The library holds a raw observer pointer, so the old observer is unregistered before it is
  // destroyed, and the new one is stored before it is registered.
  channel_->UnregisterObserver();
  auto previous = std::exchange(observer_, std::make_unique<NativeDataChannelObserver>(std::move(box), this));
  previous.reset();
  channel_->RegisterObserver(observer_.get());
}

void DataChannel::unregister_observer() const {
  std::lock_guard lock(mutex_);
  channel_->UnregisterObserver();
  observer_.reset();
}

bool DataChannel::send(std::span<const uint8_t> data, bool binary) const {
  // Copies the bytes, so the caller's span need only last for this call.
  rtc::CopyOnWriteBuffer bytes(data.data(), data.size());
  return channel_->Send(webrtc::DataBuffer(bytes, binary));
}

void DataChannel::post_send(Messages messages, Sent sent) const {
  runtime_->signaling_thread()->PostTask(
      [target = send_target_, messages = std::move(messages), sent = std::move(sent)]() mutable {
        std::vector<size_t> refused;
        {
          // Held for the whole batch, so the channel cannot be released between messages. A
          // refusal does not end the loop: if only the second of three fails, refused is {1}.
          std::lock_guard lock(target->mutex);
          for (size_t i = 0; i < messages.size(); ++i) {
            const auto& m = *messages[i];
            // On the channel's own thread its proxy calls straight through.
            if (target->channel == nullptr ||
                !target->channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(m.data(), m.size()), true)))
              refused.push_back(i);
          }
        }
        // Payload references are dropped before the callback runs, and the lock is already free.
        messages.clear();
        sent(std::move(refused));
      });
}

}  // namespace livekit_ffi
