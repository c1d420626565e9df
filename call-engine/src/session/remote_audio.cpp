// Remote sound: every subscribed audio track gets a player in the audio engine, fed straight from
// the track's native sink at the playback rate, in 10 ms mono chunks.
#include <algorithm>
#include <atomic>

#include "audio/playout_path.h"
#include "livekit_ffi/audio_sink.h"
#include "livekit_ffi/media_stream.h"
#include "session/call_session.h"
#include "session/track_keys.h"
#include "zorv_rt/log.h"
#include "zorv_rt/notify.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

namespace {

auto& audio_log() {
  static auto l = zorv_rt::logger("zorv_call::audio");
  return l;
}

// Runs on the library's pull thread, at the sound priority: hands each chunk straight to the
// player. A hop through a task of the call's runtime waited, on a busy machine, behind every
// other task there, longer than the player holds, and the listener lost every voice at once.
// Once the player is gone or replaced it takes nothing more and wakes its watcher.
class PlayerSink final : public webrtc_bridge::audio_track::ffi::AudioSink {
 public:
  PlayerSink(std::shared_ptr<SharedAudio> shared, std::string key, uint64_t token)
      : shared_(std::move(shared)), key_(std::move(key)), token_(token) {}
  void on_data(std::span<const int16_t> data, int32_t, uint32_t, uint32_t) override {
    if (ended_.load(std::memory_order_acquire)) return;
    if (feed_frame(*shared_, key_, token_, data)) return;
    ended_.store(true, std::memory_order_release);
    ending_.notify_one();
  }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  zorv_rt::Notify& ending() { return ending_; }

 private:
  std::shared_ptr<SharedAudio> shared_;
  const std::string key_;
  const uint64_t token_;
  std::atomic<bool> ended_{false};
  zorv_rt::Notify ending_;
};

bool player_alive(SharedAudio& shared, const std::string& key, uint64_t token) {
  std::lock_guard lock(shared.mu);
  auto it = shared.state.players.find(key);
  return it != shared.state.players.end() && it->second.token == token;
}

// Detaches the sink once its player is gone or replaced: at once when a chunk found it so, or
// at the next look for a track that fell silent.
boost::asio::awaitable<void> watch_player(std::string key, uint64_t token, std::shared_ptr<PlayerSink> feeder,
                                          std::shared_ptr<SharedAudio> shared,
                                          std::weak_ptr<livekit_ffi::AudioTrack> track,
                                          std::shared_ptr<livekit_ffi::NativeAudioSink> sink) {
  using namespace std::chrono_literals;
  for (;;) {
    auto ending = feeder->ending().notified();
    ending.enable();
    if (feeder->ended() || !player_alive(*shared, key, token)) break;
    (void)co_await zorv_rt::select(ending, zorv_rt::sleep_branch(1s));
  }
  if (auto t = track.lock()) t->remove_sink(sink);
}

}  // namespace

void CallSession::play_audio_track(const std::string& room, const std::string& identity,
                                   const RemoteTrackPublication& publication, const RemoteAudioTrack& track) {
  const std::string key = track_key(room, identity, publication.sid().value);
  const bool screen_sound = source_key_name(false, publication.source()) == "screen_share_audio";
  auto& shared = audio_->shared();
  const bool again = [&] {
    std::lock_guard lock(shared->mu);
    return shared->state.players.contains(key);
  }();
  if (again) audio_log()->debug("{} was played already: played anew", readable_key(key));
  const uint64_t token = audio_->add_player(key, identity, screen_sound);

  auto rtc = std::dynamic_pointer_cast<livekit_ffi::AudioTrack>(track.rtc_track());
  ZORV_CHECK(rtc != nullptr, "a remote audio track holds no audio track");
  auto feeder = std::make_shared<PlayerSink>(shared, key, token);
  auto sink = livekit_ffi::new_native_audio_sink(
      std::make_unique<webrtc_bridge::audio_track::ffi::AudioSinkWrapper>(feeder),
      static_cast<int32_t>(audio_->playout_rate()), 1);
  rtc->add_sink(sink);
  zorv_rt::spawn(watch_player(key, token, feeder, shared, rtc, sink), "player watcher").detach();
}

void CallSession::set_volume(const std::string& identity, float volume, bool screen_sound) {
  volume = std::clamp(volume, 0.0f, 4.0f);
  auto& shared = audio_->shared();
  std::lock_guard lock(shared->mu);
  auto& s = shared->state;
  (screen_sound ? s.screen_sound_volumes : s.microphone_volumes)[identity] = volume;
  for (auto& [key, player] : s.players)
    if (player.identity == identity && player.screen_sound == screen_sound) player.volume = volume;
}

}  // namespace zorv_call::session
