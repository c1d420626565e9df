// Speaker detection from the loudness of what participants send.
#include "server_impl.h"

#include <cmath>
#include <utility>

namespace livekit_test {

namespace {

constexpr auto kPeriod = std::chrono::milliseconds(100);
constexpr float kSpeaking = 0.05f;
// How far a speaker's level must move from the one last told before it is told again.
constexpr float kLevelStep = 0.1f;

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

void MediaServer::Impl::tell_speakers(const std::string& sid) {
  auto room = rooms.room_of(sid);
  if (!room) return;
  std::vector<lp::SpeakerInfo> now;
  {
    std::lock_guard lock(speakers.mutex);
    for (auto& [who, level] : speakers.speaking)
      if (who != sid && rooms.room_of(who) == room) now.push_back(lp::SpeakerInfo{who, level, true});
  }
  if (now.empty()) return;
  lp::SignalResponse r;
  r.message = lp::SignalResponse::SpeakersChanged{lp::SpeakersChanged{std::move(now)}};
  send(sid, std::move(r));
}

void MediaServer::Impl::detect_speakers_loop() {
  for (;;) {
    std::unique_lock held(speakers.mutex);
    if (speakers.wake.wait_for(held, kPeriod, [&] { return speakers.stop; })) return;
    auto& speaking = speakers.speaking;
    std::vector<std::pair<std::string, std::shared_ptr<media::LevelMeter>>> meters;
    {
      std::lock_guard lock(mutex);
      for (auto& p : published)
        if (p.meter) meters.emplace_back(p.sid, p.meter);
    }
    std::map<std::string, float> level;
    for (auto& [sid, meter] : meters) level[sid] = std::max(level[sid], meter->take_peak());
    for (auto& entry : speaking)
      if (!level.contains(entry.first)) level[entry.first] = 0;  // its audio went away
    // Changes only, as a media server sends them: who started, whose level moved, and who
    // stopped. One who goes on speaking at about the same level is not named again.
    std::map<std::string, std::vector<lp::SpeakerInfo>> updates;  // by room
    for (auto& [sid, peak] : level) {
      const bool now = peak > kSpeaking;
      auto told = speaking.find(sid);
      const bool was = told != speaking.end();
      if (!now && !was) continue;
      if (now && was && std::abs(peak - told->second) < kLevelStep) continue;
      if (now)
        speaking[sid] = peak;
      else
        speaking.erase(told);
      if (auto room = rooms.room_of(sid)) updates[*room].push_back(lp::SpeakerInfo{sid, peak, now});
    }
    held.unlock();
    for (auto& [room, list] : updates) {
      lp::SignalResponse r;
      r.message = lp::SignalResponse::SpeakersChanged{lp::SpeakersChanged{std::move(list)}};
      send_to_room(room, r);
    }
  }
}

}  // namespace livekit_test
