// Remote shared screens come from the server only while a picture window shows them; a video the
// line guard holds off stays off whoever watches.
#include "session/call_session.h"
#include "session/track_keys.h"
#include "zorv_rt/log.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

using livekit::room::track::TrackKind;

std::string watch_key(const std::string& room, const std::string& identity) {
  return track_key(room, identity, "screen_share");
}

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
  const auto key = watch_key(room, identity);
  // Counting and switching happen under one order lock: two watchers coming and going at once
  // leave the publication as the last count says.
  auto order = screen_order_.lock();
  const auto [before, after] = screen_watchers.with([&](auto& m) {
    auto it = m.find(key);
    const int64_t old = it == m.end() ? 0 : it->second;
    const int64_t now = std::max<int64_t>(0, old + delta);
    if (now == 0) {
      if (it != m.end()) m.erase(it);
    } else {
      m[key] = static_cast<uint32_t>(now);
    }
    return std::pair{old, now};
  });
  if ((before > 0) == (after > 0)) return;
  auto publication = screen_of(room_named(room), identity);
  if (!publication) return;
  const bool held = held_off.with([&](const auto& s) { return s.contains(publication->sid().value); });
  log()->debug("{}: looked at by {}", readable_key(key), after);
  publication->set_enabled(after > 0 && !held);
}

void CallSession::pause_screen_if_unwatched(const std::string& room, const std::string& identity,
                                            const RemoteTrackPublication& publication) {
  if (publication.source() != TrackSource::ScreenShare) return;
  auto order = screen_order_.lock();
  if (is_screen_watched(room, identity, publication)) return;
  log()->debug("{}/{}/screen_share: nobody looks, paused", room, identity);
  publication.set_enabled(false);
}

bool CallSession::is_screen_watched(const std::string& room, const std::string& identity,
                                    const RemoteTrackPublication& publication) const {
  if (publication.source() != TrackSource::ScreenShare) return true;
  return screen_watchers.with([&](const auto& m) { return m.contains(watch_key(room, identity)); });
}

void CallSession::enable_publication_later(std::string room, std::string identity, RemoteTrackPublication publication) {
  auto later = [](std::shared_ptr<CallSession> self, std::string room, std::string identity,
                  RemoteTrackPublication publication) -> boost::asio::awaitable<void> {
    co_await self->sleep(self->options.key_frame_pause);
    // Meanwhile the last window may have closed, or the line guard may hold the video off.
    auto order = self->screen_order_.lock();
    if (!self->is_screen_watched(room, identity, publication)) co_return;
    if (self->held_off.with([&](const auto& s) { return s.contains(publication.sid().value); })) co_return;
    publication.set_enabled(true);
  };
  auto runtime = zorv_rt::Handle::in_runtime() ? std::optional(zorv_rt::Handle::current()) : this->runtime();
  if (!runtime) return;  // no room was ever connected: there is nothing to switch on
  runtime->spawn(later(shared_from_this(), std::move(room), std::move(identity), std::move(publication)),
                 "key frame pause")
      .detach();
}

}  // namespace zorv_call::session
