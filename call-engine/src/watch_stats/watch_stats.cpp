/*
 * Follows one room from a coroutine that wakes at a fixed period, fetches the statistics of its
 * tracks and logs a line for each matching stream. The map of previous values lives in the
 * coroutine and is lent to both helpers, which look up each stream's entry by a key made from its
 * track. The line makers read and renew that entry, so each stream is compared with itself.
 */
#include "watch_stats/watch_stats.h"

#include <map>

#include "room/track/track_stats.h"
#include "watch_stats/stats_lines.h"
#include "session/stats_members.h"
#include "zorv_rt/interval.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace zorv_call::watch_stats {

namespace {

using livekit::room::ConnectionState;
using livekit::room::track::TrackKind;

auto& lines() {
  static auto l = zorv_rt::logger("zorv_video_stats");
  return l;
}

bool is_kind(const StatsRecord& r, const char* type, const char* kind) {
  return r.type == type && stats::text(r.members, "kind") == kind;
}

using Records = std::map<std::string, PreviousStats>;

boost::asio::awaitable<void> own_videos(const std::string& name, const livekit::room::Room& room, Records& records) {
  for (const auto& [sid, publication] : room.local_participant().track_publications()) {
    auto track = publication.track();
    if (!track || track->kind() != TrackKind::Video) continue;
    auto report = co_await livekit::room::track::get_stats(*track);
    if (!report) continue;
    // Taken once per report and shared by all layers in it.
    const int64_t available = available_kbps(*report);
    for (const auto& r : *report)
      if (is_kind(r, "outbound-rtp", "video"))
        lines()->info(out_line(name, r, *report, available, records[out_key(sid.value, r)]));
  }
}

boost::asio::awaitable<void> remote_tracks(const std::string& name, const livekit::room::Room& room, Records& records,
                                           bool voices) {
  for (const auto& [identity, participant] : room.remote_participants()) {
    for (const auto& [sid, publication] : participant.track_publications()) {
      auto track = publication.track();
      if (!track) continue;
      const bool video = track->kind() == TrackKind::Video;
      if (!video && !voices) continue;
      auto report = co_await livekit::room::track::get_stats(*track);
      if (!report) continue;
      // The first lookup creates an empty entry, so a new track is compared with zeros.
      auto& previous = records[in_key(sid.value)];
      for (const auto& r : *report) {
        if (video && is_kind(r, "inbound-rtp", "video"))
          lines()->info(in_line(name, identity, r, *report, previous));
        else if (!video && is_kind(r, "inbound-rtp", "audio"))
          lines()->info(voice_line(name, identity, r, *report, previous));
      }
    }
  }
}

}  // namespace

void spawn_watch_stats(std::weak_ptr<livekit::room::Room> room, std::string room_name) {
  // The task gets the weak pointer, so it does not keep the room alive between ticks.
  zorv_rt::spawn(watch_room_stats(std::move(room_name), std::move(room)), "statistics watcher").detach();
}

boost::asio::awaitable<void> watch_room_stats(std::string room_name, std::weak_ptr<livekit::room::Room> room,
                                              WatchOptions options) {
  Records records;
  uint64_t ticks = 0;
  zorv_rt::Interval every(options.period);
  for (;;) {
    co_await every.tick();
    ++ticks;
    // The strong pointer keeps the room alive across both awaits of this tick and is let go at its
    // end. A disconnect during the tick is noticed at the next one.
    auto current = room.lock();
    if (!current || current->connection_state() == ConnectionState::Disconnected) co_return;
    co_await own_videos(room_name, *current, records);
    // The test for 0 turns voice lines off and also guards the remainder. With 5, voices are
    // written on ticks 5, 10 and so on.
    co_await remote_tracks(room_name, *current, records, options.voice_every != 0 && ticks % options.voice_every == 0);
  }
}

}  // namespace zorv_call::watch_stats
