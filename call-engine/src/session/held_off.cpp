// What the line guard holds off, kept by the remote media in one order with the screen watchers.
#include "session/call_session.h"

namespace zorv_call::session {

void CallSession::hold_off_video(const std::string& room, const std::weak_ptr<Room>& handle,
                                 const std::string& identity, const RemoteTrackPublication& publication, bool off) {
  remote_.hold_off(room, [&] { return is_current(room, handle); }, identity, publication, off);
}

void CallSession::let_go_held_off(const std::vector<std::string>& sids) { remote_.let_go(sids); }

void CallSession::let_go_held_off_in(const std::string& room) { remote_.let_go_in(room); }

}  // namespace zorv_call::session
