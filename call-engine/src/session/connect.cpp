// Joining a room: the bookkeeping of connects under way and the session half of the join command.
#include "session/call_session.h"
#include "session/room_event_loop.h"
#include "session/track_keys.h"
#include "watch_stats/watch_stats.h"
#include "zorv_rt/env.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

const std::string kCallLeft = "the call was left";

// The part of a room name before its first slash; none without a slash.
std::optional<std::string> owner_of(const std::string& room) {
  auto slash = room.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // "page/a" gives "page" and "/a" gives an empty owner, which is not the same as none. A room
  // without a slash can be given up only by its own name, never through a forgotten owner.
  return room.substr(0, slash);
}

// Only looks; finish gives the same verdict but clears the records as well.
bool wanted(const PendingCalls& p, const std::string& room) {
  if (p.left.contains(room)) return false;
  auto owner = owner_of(room);
  return !(owner && p.forgotten_owners.contains(*owner));
}

bool finish(PendingCalls& p, const std::string& room) {
  p.connecting.erase(room);
  // Taking the left mark away makes the verdict good for one call: asked again, a room that was
  // left would count as wanted. Forgotten owners stay, since other rooms may share them.
  const bool was_left = p.left.erase(room) > 0;
  auto owner = owner_of(room);
  return !was_left && !(owner && p.forgotten_owners.contains(*owner));
}

// An aborted connect may have joined all the same (it ended before the abort reached it): that
// room is closed. Waited for off the connect's answer, which goes at once.
void close_given_up(zorv_rt::JoinHandle<std::expected<Room::Connected, livekit::room::RoomError>> connecting) {
  zorv_rt::spawn(
      [](zorv_rt::JoinHandle<std::expected<Room::Connected, livekit::room::RoomError>> c) -> boost::asio::awaitable<void> {
        auto ended = co_await c.join();
        // Two layers to get through: the task may have been cancelled, or the connect may have
        // failed. Only a room that was really joined needs closing.
        if (ended && *ended) (void)co_await (*ended)->room->close();
      }(std::move(connecting)),
      "close given-up connect")
      .detach();
}

}  // namespace

std::expected<void, std::string> CallSession::begin_connect(const std::string& room) {
  // Test and insertion share one lock, so an owner cannot be forgotten between them.
  return pending_.with([&](PendingCalls& p) -> std::expected<void, std::string> {
    auto owner = owner_of(room);
    if (owner && p.forgotten_owners.contains(*owner)) return std::unexpected(kCallLeft);
    // A new join overrides an earlier leave of the same room; a leftover mark would end this
    // connect at its first check.
    p.left.erase(room);
    p.connecting.insert(room);
    return {};
  });
}

bool CallSession::still_wanted(const std::string& room) const {
  return pending_.with([&](const PendingCalls& p) { return wanted(p, room); });
}

bool CallSession::finish_connect(const std::string& room) {
  return pending_.with([&](PendingCalls& p) { return finish(p, room); });
}

// exchange gives back the old value, so of several connects at once just one gets true and starts
// the speakers.
bool CallSession::take_audio() { return !audio_in_use_.exchange(true); }

void CallSession::set_connect_checked_for_testing(ConnectHook hook) {
  std::lock_guard lock(hook_mutex_);
  connect_checked_ = std::move(hook);
}

std::pair<bool, std::shared_ptr<Room>> CallSession::enter_room(const std::string& room, std::shared_ptr<Room> handle) {
  std::shared_ptr<Room> replaced;
  {
    // Both locks are held from the verdict to the insertion, so a leave recorded in the pending
    // calls falls wholly before it and is seen, or after it and finds the room in the table. Rooms
    // are locked before pending calls; taking them in the other order elsewhere could deadlock.
    auto table = rooms_.lock();
    auto calls = pending_.lock();
    if (!finish(*calls, room)) return {false, nullptr};
    auto& slot = (*table)[room];
    replaced = std::exchange(slot, std::move(handle));
  }
  // Done after both locks are released. The old room itself is handed back, for the caller to
  // close.
  if (replaced) forget_replaced_room(room, replaced);
  // What we send into the new room goes out under our current key from the first packet on.
  apply_own_key();
  return {true, std::move(replaced)};
}

void CallSession::spawn_room_tasks(const std::string& room, const std::shared_ptr<Room>& handle,
                                   zorv_rt::mpsc::UnboundedReceiver<RoomEvent> events) {
  auto self = shared_from_this();
  // The tasks get the room weakly, so they do not keep it alive by themselves; the session they
  // hold strongly.
  std::weak_ptr<Room> weak = handle;
  zorv_rt::spawn(announce_codecs_repeatedly(self, room, weak), "codec announcements").detach();
  zorv_rt::spawn(room_event_loop(self, room, weak, std::move(events)), "room events").detach();
  if (guard_) zorv_rt::spawn(guard_->guard(self, room, weak), "line guard").detach();
  if (zorv_rt::env_present_once("ZORV_VIDEO_STATS")) watch_stats::spawn_watch_stats(weak, room);
}

// Each way out after begin_connect must clear the pending record exactly once: the early exits
// call finish_connect, and the last step does it inside enter_room. On success the answer is our
// own identity in the room.
boost::asio::awaitable<std::expected<std::string, std::string>> CallSession::connect(std::string room, std::string url,
                                                                                     std::string token, bool encrypted) {
  set_runtime(zorv_rt::Handle::current());
  if (auto begun = begin_connect(room); !begun) co_return std::unexpected(begun.error());
  if (take_audio()) {
    // Made outside the co_await: GCC 12 destroys a lambda temporary there twice.
    auto engine = audio_;
    // Run on a blocking thread to keep the asynchronous runtime free. The outcome is dropped, so
    // the join goes on even if this fails.
    auto starting = zorv_rt::spawn_blocking([engine] { engine->start_speakers(); }, "start speakers");
    (void)co_await starting.join();
  }

  auto room_options = options_.room;
  // Both settings are cleared first, so `encrypted` alone decides and nothing set in the session's
  // options carries over.
  room_options.e2ee.reset();
  room_options.encryption.reset();
  if (encrypted)
    room_options.encryption = livekit::room::E2eeOptions{keys_.provider(), livekit::room::e2ee::EncryptionType::Gcm};

  auto connecting = zorv_rt::spawn(Room::connect(std::move(url), std::move(token), std::move(room_options)), "connect");
  std::optional<std::expected<Room::Connected, livekit::room::RoomError>> outcome;
  while (!outcome) {
    // The connect runs as its own task and survives each round; only the timer is made anew. A
    // leave is therefore noticed after about one left_check, however long the connect takes.
    auto ready = co_await zorv_rt::select(connecting, after(options_.left_check));
    if (ready.index() == 0) {
      auto joined = std::move(std::get<0>(ready));
      // Here the task itself failed or was cancelled; a connect that ran and was refused comes out
      // as a RoomError after the loop.
      if (!joined) {
        finish_connect(room);
        release_audio_when_idle();
        co_return std::unexpected(joined.error().message);
      }
      outcome = std::move(*joined);
    } else if (!still_wanted(room)) {
      connecting.abort();
      close_given_up(std::move(connecting));
      finish_connect(room);
      release_audio_when_idle();
      log()->info("{} was left while it connected: given up", room);
      co_return std::unexpected(kCallLeft);
    }
  }
  if (!*outcome) {
    finish_connect(room);
    release_audio_when_idle();
    co_return std::unexpected(outcome->error().to_string());
  }
  auto handle = std::move((*outcome)->room);
  auto events = std::move((*outcome)->events);

  // Expects the pending record to be cleared already. Capturing by reference is fine because it is
  // awaited inside this coroutine, whose frame holds the room and its name.
  auto given_up = [&]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    log()->info("{} was left while it connected: closed again", room);
    audio_->forget_players(room_prefix(room));
    (void)co_await handle->close();
    release_audio_when_idle();
    co_return std::unexpected(kCallLeft);
  };
  if (!still_wanted(room)) {
    finish_connect(room);
    co_return co_await given_up();
  }
  // The hook is copied under the lock and awaited after its release, so the mutex is not held
  // across a suspension.
  if (auto hook = [&] {
        std::lock_guard lock(hook_mutex_);
        return connect_checked_;
      }())
    co_await hook(room, handle);

  // What the participants already there send is remembered before the room goes in, so that a
  // leave from then on forgets it with the rest; the page hears of them once the room is in.
  const std::string identity = handle->local_participant().identity().value;
  std::vector<std::string> present;
  // Key and track of each video noted below, so that a refused entry can take back exactly these.
  std::vector<std::pair<std::string, RemoteVideoTrack>> remembered;
  for (const auto& [who, participant] : handle->remote_participants()) {
    present.push_back(who);
    for (const auto& [sid, publication] : participant.track_publications()) {
      auto track = publication.track();
      // A publication may have no track yet; there is nothing to show or play then.
      if (!track) continue;
      if (auto* video = std::get_if<RemoteVideoTrack>(&track->value())) {
        const auto source = source_key_name(true, publication.source());
        remember_video_track(room, who, source, *video);
        remembered.emplace_back(track_key(room, who, source), *video);
        pause_screen_if_unwatched(room, who, publication);
      } else if (auto* sound = std::get_if<RemoteAudioTrack>(&track->value())) {
        play_audio_track(room, who, publication, *sound);
      }
    }
  }

  auto [entered, replaced] = enter_room(room, handle);
  if (!entered) {
    // Given up at the last step: its videos go again, where nothing newer took their places.
    remote_.forget_videos(remembered);
    co_return co_await given_up();
  }
  if (replaced) {
    // Closed in a task of its own, so the answer does not wait for the old room's goodbye.
    zorv_rt::spawn([](std::shared_ptr<Room> old) -> boost::asio::awaitable<void> {
      (void)co_await old->close();
    }(std::move(replaced)), "close replaced room").detach();
  }
  // Told before the event loop is started, so the page hears of those already present before
  // anything that queued up in `events` meanwhile.
  for (auto& who : present) emit(event::ParticipantJoined{room, std::move(who)});
  spawn_room_tasks(room, handle, std::move(events));
  co_return identity;
}

}  // namespace zorv_call::session
