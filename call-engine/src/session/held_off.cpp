// What the line guard holds off, kept with the screen watchers so that both change in one order.
#include "session/call_session.h"

namespace zorv_call::session {

void CallSession::hold_off_video(const std::string& room, const std::string& identity,
                                 const RemoteTrackPublication& publication, bool off) {
  std::lock_guard order(screen_order_);
  const auto sid = publication.sid().value;
  held_off.with([&](auto& set) {
    if (off)
      set.insert(sid);
    else
      set.erase(sid);
  });
  publication.set_enabled(!off && is_screen_watched(room, identity, publication));
}

void CallSession::let_go_held_off(const std::vector<std::string>& sids) {
  if (sids.empty()) return;
  held_off.with([&](auto& set) {
    for (const auto& sid : sids) set.erase(sid);
  });
}

}  // namespace zorv_call::session
