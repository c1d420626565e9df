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
  remote_.remember(track_key(room, identity, source), std::move(track));
}

std::optional<PictureReceiver> CallSession::watch_video(const std::string& room, const std::string& identity,
                                                        const std::string& source) {
  const std::string key = track_key(room, identity, source);
  const bool screen = source == "screen_share";
  // The video stays in its table while a window on a screen is counted: a room that goes
  // meanwhile forgets the count after it.
  auto remote = remote_.with_video(key, [&](const RemoteVideoTrack* video) -> std::optional<PictureReceiver> {
    if (!video) return std::nullopt;
    auto track = std::dynamic_pointer_cast<livekit_ffi::VideoTrack>(video->rtc_track());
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
  });
  if (remote) return remote;
  if (screen) {
    // Our own share, but only when the identity asked for is ours in that room: a window on
    // someone else's screen never shows ours.
    auto handle = room_named(room);
    if (!handle || handle->local_participant().identity().value != identity) return std::nullopt;
    return screen_.pictures_in(room);
  }
  auto own = camera_.video(key);
  if (!own) return std::nullopt;
  return feed(*this, own->rtc_track());
}

}  // namespace zorv_call::session
