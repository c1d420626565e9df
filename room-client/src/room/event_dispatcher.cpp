/*
 * Fans room events out to subscribers, each with its own unbounded channel; a sender whose send
 * fails is removed during that same dispatch.
 */
#include "room/room_event.h"

namespace livekit::room {

zorv_rt::mpsc::UnboundedReceiver<RoomEvent> EventDispatcher::register_subscriber() const {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<RoomEvent>();
  std::lock_guard lock(state_->mutex);
  state_->senders.push_back(std::move(tx));
  return std::move(rx);
}

void EventDispatcher::dispatch(const RoomEvent& event) const {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->senders, [&](const auto& tx) { return !tx.send(event).has_value(); });
}

void EventDispatcher::clear() const {
  // Declared before the lock, so the senders are destroyed after the mutex is released.
  std::vector<zorv_rt::mpsc::UnboundedSender<RoomEvent>> gone;
  std::lock_guard lock(state_->mutex);
  gone.swap(state_->senders);
}

}  // namespace livekit::room
