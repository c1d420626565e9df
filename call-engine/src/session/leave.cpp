// Leaving a room, and forgetting every room of an owner.
#include "session/call_session.h"
#include "session/screen_share_capture.h"
#include "session/track_keys.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

}  // namespace

boost::asio::awaitable<void> CallSession::leave(std::string room) {
  std::shared_ptr<Room> handle;
  {
    auto table = rooms_.lock();
    // Only a name still connecting is marked as left. Nesting pending inside rooms makes this mark
    // and the removal below one step for anyone who takes the rooms lock.
    pending_.with([&](PendingCalls& p) {
      if (p.connecting.contains(room)) p.left.insert(room);
    });
    if (auto it = table->find(room); it != table->end()) {
      // Moved out under the lock but closed after it, because no co_await may run with the table
      // locked. A second leave of the same room finds no entry and skips the close.
      handle = std::move(it->second);
      table->erase(it);
    }
  }
  audio_->forget_players(room_prefix(room));
  forget_microphone(room);
  forget_room(room);
  if (handle) (void)co_await handle->close();
  co_await stopped_captures_end();  // the room's share, stopped as it was forgotten
  release_audio_when_idle();
}

boost::asio::awaitable<void> CallSession::forget(std::string owner) {
  std::vector<std::string> names;
  size_t joined = 0;
  {
    auto table = rooms_.lock();
    auto calls = pending_.lock();
    calls->forgotten_owners.insert(owner);
    // The slash keeps other owners out: for owner "a", the room "a/1" matches and "ab/1" does not.
    const std::string prefix = owner + "/";
    for (const auto& [name, _] : *table)
      if (name.starts_with(prefix)) names.push_back(name);
    joined = names.size();
    for (const auto& name : calls->connecting)
      if (name.starts_with(prefix)) names.push_back(name);
  }
  for (size_t i = 0; i < joined; ++i) log()->info("{} is of a call that is gone: left", names[i]);
  // Both locks are gone by now, as leave takes them itself and then waits.
  for (auto& name : names) co_await leave(std::move(name));
}

}  // namespace zorv_call::session
