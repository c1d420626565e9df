// Speaker detection from the loudness of what participants send.
#include "server_impl.h"

#include <set>
#include <utility>

namespace livekit_test {

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr float kSpeaking = 0.05f;

}  // namespace

void MediaServer::Impl::detect_speakers(bool on) {
  if (on) {
    if (speakers.thread.joinable()) return;
    speakers.stop = false;
    speakers.thread = std::thread([this] { detect_speakers_loop(); });
    return;
  }
  if (!speakers.thread.joinable()) return;
  {
    std::lock_guard lock(speakers.mutex);
    speakers.stop = true;
  }
  speakers.wake.notify_all();
  speakers.thread.join();
}

void MediaServer::Impl::detect_speakers_loop() {
  std::map<std::string, bool> speaking;  // by participant sid
  for (;;) {
    {
      std::unique_lock lock(speakers.mutex);
      if (speakers.wake.wait_for(lock, kPeriod, [&] { return speakers.stop; })) return;
    }
    std::vector<std::pair<std::string, std::shared_ptr<media::LevelMeter>>> meters;
    {
      std::lock_guard lock(mutex);
      for (auto& p : published)
        if (p.meter) meters.emplace_back(p.sid, p.meter);
    }
    std::map<std::string, float> level;
    for (auto& [sid, meter] : meters) level[sid] = std::max(level[sid], meter->take_peak());
    for (auto& [sid, was] : speaking)
      if (was && !level.contains(sid)) level[sid] = 0;  // its audio went away
    // A room with a change hears of everyone speaking in it now besides those who stopped: a
    // client that takes each update as the list of who speaks would otherwise drop the one who
    // goes on speaking while another starts.
    std::map<std::string, std::vector<lp::SpeakerInfo>> updates;  // by room
    std::set<std::string> changed;                                  // rooms
    for (auto& [sid, peak] : level) {
      const bool now = peak > kSpeaking;
      const bool was = std::exchange(speaking[sid], now);
      auto room = rooms.room_of(sid);
      if (!room || (!now && !was)) continue;
      updates[*room].push_back(lp::SpeakerInfo{sid, peak, now});
      if (now != was) changed.insert(*room);
    }
    for (auto& [room, list] : updates) {
      if (!changed.contains(room)) continue;
      lp::SignalResponse r;
      r.message = lp::SignalResponse::SpeakersChanged{lp::SpeakersChanged{std::move(list)}};
      send_to_room(room, r);
    }
  }
}

}  // namespace livekit_test
