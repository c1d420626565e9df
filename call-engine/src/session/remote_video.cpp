// Remote video is remembered per room/identity/source and turned into pictures only for watchers:
// every watch gets its own picture channel, frame stream and feeder.
#include "pictures/picture_feeder.h"
#include "session/call_session.h"
#include "session/track_keys.h"
#include "zorv_rt/check.h"

namespace zorv_call::session {

namespace {

// Windows ask from their own threads: the feeder goes on the runtime the first connect stored.
void spawn_feeder(const CallSession& session, boost::asio::awaitable<void> feeder, const char* name) {
  auto runtime = zorv_rt::Handle::in_runtime() ? std::optional(zorv_rt::Handle::current()) : session.runtime();
  ZORV_CHECK(runtime.has_value(), "a video is watched before any room was connected");
  runtime->spawn(std::move(feeder), name).detach();
}

PictureReceiver feed(const CallSession& session, const std::shared_ptr<livekit_ffi::VideoTrack>& track) {
  auto [tx, rx] = picture_channel();
  spawn_feeder(session, picture_feeder(VideoFrameStream::attach(track), std::move(tx)), "pictures");
  return rx;
}

}  // namespace

void CallSession::remember_video_track(const std::string& room, const std::string& identity, const std::string& source,
                                       RemoteVideoTrack track) {
  remote_videos.with([&](auto& m) { m.insert_or_assign(track_key(room, identity, source), std::move(track)); });
}

std::optional<PictureReceiver> CallSession::watch_video(const std::string& room, const std::string& identity,
                                                        const std::string& source) {
  const std::string key = track_key(room, identity, source);
  const bool screen = source == "screen_share";
  {
    auto videos_lock = remote_videos.lock();
    auto& videos = *videos_lock;
    if (auto it = videos.find(key); it != videos.end()) {
      auto track = std::dynamic_pointer_cast<livekit_ffi::VideoTrack>(it->second.rtc_track());
      ZORV_CHECK(track != nullptr, "a remote video track holds no video track");
      if (!screen) return feed(*this, track);
      // The first window on a remote screen switches it on at the server; the feeder's end
      // counts that window off again.
      set_screen_watchers(room, identity, +1);
      auto [tx, rx] = picture_channel();
      auto one_fewer = [self = shared_from_this(), room, identity] { self->set_screen_watchers(room, identity, -1); };
      spawn_feeder(*this, screen_picture_feeder(VideoFrameStream::attach(track), std::move(tx), std::move(one_fewer)),
                   "screen pictures");
      return rx;
    }
  }
  if (screen) {
    // Our own share, but only when the identity asked for is ours in that room: a window on
    // someone else's screen never shows ours.
    auto handle = room_named(room);
    if (!handle || handle->local_participant().identity().value != identity) return std::nullopt;
    return screen_share.with([&](const auto& share) -> std::optional<PictureReceiver> {
      if (!share || share->room != room || !share->pictures) return std::nullopt;
      return *share->pictures;
    });
  }
  auto own = own_cameras.with([&](const auto& m) -> std::optional<LocalVideoTrack> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!own) return std::nullopt;
  return feed(*this, own->rtc_track());
}

}  // namespace zorv_call::session
