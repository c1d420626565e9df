// What the line guard holds off, kept with the screen watchers so that both change in one order.
#include "session/call_session.h"

namespace zorv_call::session {

void CallSession::hold_off_video(const std::string& room, const std::weak_ptr<Room>& handle,
                                 const std::string& identity, const RemoteTrackPublication& publication, bool off) {
  auto order = screen_order_.lock();
  // Under the order lock: a room that goes lets its videos go under it too, so a look that
  // came too late finds the room gone here and cannot put them back.
  if (!is_current(room, handle)) return;
  const auto sid = publication.sid().value;
  held_off.with([&](auto& held) {
    if (off)
      held[sid] = room;
    else
      held.erase(sid);
  });
  publication.set_enabled(!off && is_screen_watched(room, identity, publication));
}

void CallSession::let_go_held_off(const std::vector<std::string>& sids) {
  if (sids.empty()) return;
  held_off.with([&](auto& held) {
    for (const auto& sid : sids) held.erase(sid);
  });
}

void CallSession::let_go_held_off_in(const std::string& room) {
  auto order = screen_order_.lock();
  held_off.with([&](auto& held) { std::erase_if(held, [&](const auto& entry) { return entry.second == room; }); });
}

}  // namespace zorv_call::session
