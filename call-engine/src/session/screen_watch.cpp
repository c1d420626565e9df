// Remote shared screens come from the server only while a picture window shows them; a video the
// line guard holds off stays off whoever watches.
#include "session/call_session.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::session {

namespace {

using livekit::room::track::TrackKind;

std::optional<RemoteTrackPublication> screen_of(const std::shared_ptr<Room>& room, const std::string& identity) {
  if (!room) return std::nullopt;
  auto who = room->participant_by_identity(identity);
  if (!who) return std::nullopt;
  for (auto& [sid, publication] : who->track_publications())
    if (publication.kind() == TrackKind::Video && publication.source() == TrackSource::ScreenShare) return publication;
  return std::nullopt;
}

}  // namespace

void CallSession::set_screen_watchers(const std::string& room, const std::string& identity, int delta) {
  remote_.count_screen_watchers(room, identity, delta, [&] { return screen_of(room_named(room), identity); });
}

void CallSession::pause_screen_if_unwatched(const std::string& room, const std::string& identity,
                                            const RemoteTrackPublication& publication) {
  remote_.pause_screen_if_unwatched(room, identity, publication);
}

bool CallSession::is_screen_watched(const std::string& room, const std::string& identity,
                                    const RemoteTrackPublication& publication) const {
  return remote_.is_screen_watched(room, identity, publication);
}

void CallSession::enable_publication_later(std::string room, std::string identity, RemoteTrackPublication publication) {
  // The session for one pause, counted from its spawn until the pause's frame goes, whether it
  // ran or not.
  struct Pause {
    explicit Pause(std::shared_ptr<CallSession> s) : self(std::move(s)) { self->key_frame_pauses_.fetch_add(1); }
    Pause(Pause&&) noexcept = default;
    ~Pause() {
      if (self) self->key_frame_pauses_.fetch_sub(1);
    }
    std::shared_ptr<CallSession> self;
  };
  auto later = [](Pause pause, std::string room, std::string identity,
                  RemoteTrackPublication publication) -> boost::asio::awaitable<void> {
    auto& self = pause.self;
    co_await self->sleep(self->options().key_frame_pause);
    // Meanwhile the last window may have closed, or the line guard may hold the video off.
    self->remote_.enable_if_wanted(room, identity, publication);
  };
  auto runtime = zorv_rt::Handle::in_runtime() ? std::optional(zorv_rt::Handle::current()) : this->runtime();
  if (!runtime) return;  // no room was ever connected: there is nothing to switch on
  runtime->spawn(later(Pause(shared_from_this()), std::move(room), std::move(identity), std::move(publication)),
                 "key frame pause")
      .detach();
}

}  // namespace zorv_call::session
