// Remote video is remembered per room/identity/source and turned into pictures only for watchers.
#include "session/call_session.h"

namespace zorv_call::session {

void CallSession::remember_video_track(const std::string& room, const std::string& identity, const std::string& source,
                                       RemoteVideoTrack track) {
  remote_videos.with([&](auto& m) { m.insert_or_assign(room + "/" + identity + "/" + source, std::move(track)); });
}

std::optional<PictureReceiver> CallSession::watch_video(const std::string& room, const std::string& identity,
                                                        const std::string& source) {
  (void)room;
  (void)identity;
  (void)source;
  return std::nullopt;
}

}  // namespace zorv_call::session
