#include "room/room_event.h"

namespace livekit::room {

zorv_rt::mpsc::UnboundedReceiver<RoomEvent> EventDispatcher::register_subscriber() {
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<RoomEvent>();
  std::lock_guard lock(mutex_);
  senders_.push_back(std::move(tx));
  return std::move(rx);
}

void EventDispatcher::dispatch(const RoomEvent& event) {
  std::lock_guard lock(mutex_);
  std::erase_if(senders_, [&](const auto& tx) { return !tx.send(event).has_value(); });
}

void EventDispatcher::clear() {
  std::lock_guard lock(mutex_);
  senders_.clear();
}

}  // namespace livekit::room
