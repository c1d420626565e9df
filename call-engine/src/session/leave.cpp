// Leaving a room, and forgetting every room of an owner.
#include "session/call_session.h"
#include "session/track_keys.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

boost::asio::awaitable<void> CallSession::leave(std::string room) {
  std::shared_ptr<Room> handle;
  {
    std::lock_guard rooms_lock(rooms.mutex());
    {
      std::lock_guard pending_lock(pending.mutex());
      auto& p = pending.value_locked();
      if (p.connecting.contains(room)) p.left.insert(room);
    }
    auto& table = rooms.value_locked();
    if (auto it = table.find(room); it != table.end()) {
      handle = std::move(it->second);
      table.erase(it);
    }
  }
  audio->forget_players(room_prefix(room));
  forget_microphone(room);
  forget_room(room);
  if (handle) (void)co_await handle->close();
  release_audio_when_idle();
}

boost::asio::awaitable<void> CallSession::forget(std::string owner) {
  std::vector<std::string> names;
  {
    std::lock_guard rooms_lock(rooms.mutex());
    std::lock_guard pending_lock(pending.mutex());
    pending.value_locked().forgotten_owners.insert(owner);
    const std::string prefix = owner + "/";
    for (const auto& [name, _] : rooms.value_locked())
      if (name.starts_with(prefix)) names.push_back(name);
    for (const auto& name : pending.value_locked().connecting)
      if (name.starts_with(prefix)) names.push_back(name);
  }
  for (auto& name : names) co_await leave(std::move(name));
}

}  // namespace zorv_call::session
