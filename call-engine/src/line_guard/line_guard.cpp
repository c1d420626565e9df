/*
 * Runs one coroutine per guarded room that measures, judges and acts in a loop. Each tick sums the
 * receive statistics of the remote tracks into one Measurement and keeps each video's publication
 * beside its VideoView. LineLevel sees just the numbers and the views; its answer is matched back
 * to the publications by sid and becomes quality requests, or hold-offs made through the session.
 * The level and its history live in the coroutine, so a new guard starts again at level 0.
 */
#include "line_guard/line_guard.h"

#include <map>

#include "line_guard/line_level.h"
#include "room/track/track_stats.h"
#include "zorv_rt/env.h"
#include "zorv_rt/interval.h"
#include "zorv_rt/log.h"

namespace zorv_call::line_guard {

namespace {

auto& log() {
  static auto l = zorv_rt::logger("zorv_call::line_guard");
  return l;
}

auto& session_log() {
  static auto l = zorv_rt::logger("zorv_call::session");
  return l;
}

using livekit::room::RemoteTrackPublication;
using livekit::room::track::StatsRecord;
using livekit::room::track::TrackKind;
using livekit::room::track::TrackSource;

// A member that is absent or not a number reads as 0, so an incomplete record adds nothing to the
// totals.
double number(const nlohmann::json& members, const char* name) {
  auto it = members.find(name);
  return it != members.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Adds one track's report to the tick's totals.
void add_report(const std::vector<StatsRecord>& records, Measurement& m) {
  for (const auto& r : records) {
    if (r.type == "inbound-rtp") {
      // The lost count of RTP statistics can be negative when duplicates arrive, and converting a
      // negative double to an unsigned type is undefined, hence the floor at 0.
      m.lost += static_cast<uint64_t>(std::max(0.0, number(r.members, "packetsLost")));
      m.received += static_cast<uint64_t>(std::max(0.0, number(r.members, "packetsReceived")));
    } else if (r.type == "candidate-pair") {
      auto nominated = r.members.find("nominated");
      const double rtt = number(r.members, "currentRoundTripTime");
      // The statistic is in seconds: 0.045 becomes 45 ms. An absent value reads as 0 and leaves
      // round_trip_ms unset.
      if (nominated != r.members.end() && nominated->is_boolean() && nominated->get<bool>() && rtt > 0)
        m.round_trip_ms = rtt * 1000.0;
    }
  }
}

struct Video {
  VideoView view;
  RemoteTrackPublication publication;
};

}  // namespace

boost::asio::awaitable<void> guard_line(std::shared_ptr<session::GuardedRooms> session, std::string room,
                                        std::weak_ptr<livekit::room::Room> handle, Options options) {
  if (zorv_rt::env_var("ZORV_LINE_GUARD") == "off") co_return;
  LineLevel level;
  zorv_rt::Interval every(options.period);
  for (;;) {
    co_await every.tick();
    // Checked after the wait, because the room may have been left or replaced during it. The weak
    // handle is locked anew each tick, so the guard does not keep the room alive between ticks.
    if (!session->is_current(room, handle)) co_return;
    auto current = handle.lock();
    if (!current) co_return;

    Measurement m;
    std::vector<Video> videos;
    for (const auto& [identity, participant] : current->remote_participants()) {
      for (const auto& [sid, publication] : participant.track_publications()) {
        auto track = publication.track();
        if (!track) continue;
        if (publication.kind() == TrackKind::Video)
          videos.push_back(Video{VideoView{sid.value, identity, publication.source() == TrackSource::ScreenShare,
                                           publication.is_simulcasted()},
                                 publication});
        auto report = co_await livekit::room::track::get_stats(*track);
        if (report) add_report(*report, m);
      }
    }
    std::vector<VideoView> views;
    views.reserve(videos.size());
    for (const auto& v : videos) views.push_back(v.view);

    log()->trace("{}: lost {}, received {}, round trip {} ms, level {}", room, m.lost, m.received,
                 m.round_trip_ms.value_or(-1), level.level());
    const auto outcome = level.tick(m, views);
    if (!outcome.counted) continue;
    if (const auto& c = outcome.change)
      session_log()->info("zorv: call the line in {} ({}): video level {} -> {}",
                          c->down ? "cannot carry all video" : "may have room again", c->reason, c->from, c->to);
    if (outcome.measured_anew_rise_ms)
      log()->info("the line's round trip is {:.0f} ms longer with all video held back: measured from here",
                  *outcome.measured_anew_rise_ms);

    // Runs on each counted tick, not just after a level change, so that a video which appears
    // while the level is already 2 is brought to that level too.
    auto applied = level.apply(views);
    session->let_go_held_off(applied.gone);
    for (const auto& change : applied.changes) {
      auto it = std::find_if(videos.begin(), videos.end(), [&](const Video& v) { return v.view.sid == change.sid; });
      if (it == videos.end()) continue;
      // An engaged optional means the state changed, and its value says which way: true asks for
      // Low, false for High again.
      if (change.lowered)
        it->publication.set_video_quality(*change.lowered ? livekit_protocol::VideoQuality::Low
                                                          : livekit_protocol::VideoQuality::High);
      if (change.off) session->hold_off_video(room, handle, change.identity, it->publication, *change.off);
    }
  }
}

namespace {

class LineGuard final : public session::RoomGuard {
 public:
  explicit LineGuard(Options options) : options_(options) {}
  boost::asio::awaitable<void> guard(std::shared_ptr<session::GuardedRooms> session, std::string room,
                                     std::weak_ptr<livekit::room::Room> handle) override {
    // Everything goes by value into guard_line's coroutine, options included, so a running guard
    // refers to nothing in this object and one LineGuard can serve several rooms.
    return guard_line(std::move(session), std::move(room), std::move(handle), options_);
  }

 private:
  const Options options_;
};

}  // namespace

std::shared_ptr<session::RoomGuard> make(Options options) { return std::make_shared<LineGuard>(options); }

}  // namespace zorv_call::line_guard
