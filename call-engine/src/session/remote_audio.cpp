// Remote sound: every subscribed audio track gets a player in the audio engine, fed by a task from
// the track's native sink at the playback rate, in 10 ms mono chunks.
#include <algorithm>

#include "audio/playout_path.h"
#include "livekit_ffi/audio_sink.h"
#include "livekit_ffi/media_stream.h"
#include "session/call_session.h"
#include "session/remote_audio_queue.h"
#include "session/track_keys.h"
#include "zorv_rt/log.h"

namespace zorv_call::session {

namespace {

auto& audio_log() {
  static auto l = zorv_rt::logger("zorv_call::audio");
  return l;
}

// Runs on the library's audio thread: copies each chunk into the feeder's queue, never waiting.
class ChunkSink final : public webrtc_bridge::audio_track::ffi::AudioSink {
 public:
  explicit ChunkSink(std::shared_ptr<RemoteAudioQueue> out) : out_(std::move(out)) {}
  void on_data(std::span<const int16_t> data, int32_t, uint32_t, uint32_t) override {
    out_->push(AudioChunk(data.begin(), data.end()));
  }

 private:
  std::shared_ptr<RemoteAudioQueue> out_;
};

bool player_alive(SharedAudio& shared, const std::string& key, uint64_t token) {
  std::lock_guard lock(shared.mu);
  auto it = shared.state.players.find(key);
  return it != shared.state.players.end() && it->second.token == token;
}

// Feeds the player until it is gone or replaced; then detaches the sink. A track that falls
// silent cannot keep the task waiting once its player is gone.
boost::asio::awaitable<void> feed_player_from(std::string key, uint64_t token, std::shared_ptr<RemoteAudioQueue> chunks,
                                              std::shared_ptr<SharedAudio> shared,
                                              std::weak_ptr<livekit_ffi::AudioTrack> track,
                                              std::shared_ptr<livekit_ffi::NativeAudioSink> sink) {
  using namespace std::chrono_literals;
  for (;;) {
    auto chunk = co_await chunks->next(1s);
    if (!chunk) {
      if (!player_alive(*shared, key, token)) break;
      continue;
    }
    if (!feed_frame(*shared, key, token, *chunk)) break;
  }
  chunks->close();
  if (auto t = track.lock()) t->remove_sink(sink);
  if (const auto discarded = chunks->discarded())
    audio_log()->debug("{}: {} chunks came faster than they were played and were left out", readable_key(key), discarded);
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
  auto chunks = std::make_shared<RemoteAudioQueue>();
  auto sink = livekit_ffi::new_native_audio_sink(
      std::make_unique<webrtc_bridge::audio_track::ffi::AudioSinkWrapper>(std::make_shared<ChunkSink>(chunks)),
      static_cast<int32_t>(audio_->playout_rate()), 1);
  rtc->add_sink(sink);
  zorv_rt::spawn(feed_player_from(key, token, chunks, shared, rtc, sink), "player feeder").detach();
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
