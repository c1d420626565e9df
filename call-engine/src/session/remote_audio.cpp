// Remote sound: every subscribed audio track gets a player in the audio engine, fed by a task from
// the track's native sink at the playback rate, in 10 ms mono chunks.
#include <algorithm>

#include "audio/playout_path.h"
#include "livekit_ffi/audio_sink.h"
#include "livekit_ffi/media_stream.h"
#include "session/call_session.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace zorv_call::session {

namespace {

auto& audio_log() {
  static auto l = zorv_rt::logger("zorv_call::audio");
  return l;
}

// Runs on the library's audio thread: copies each chunk into the feeder's channel, never waiting.
class ChunkSink final : public webrtc_bridge::audio_track::ffi::AudioSink {
 public:
  explicit ChunkSink(zorv_rt::mpsc::UnboundedSender<AudioChunk> out) : out_(std::move(out)) {}
  void on_data(std::span<const int16_t> data, int32_t, uint32_t, uint32_t) override {
    (void)out_.send(AudioChunk(data.begin(), data.end()));
  }

 private:
  zorv_rt::mpsc::UnboundedSender<AudioChunk> out_;
};

bool player_alive(SharedAudio& shared, const std::string& key, uint64_t token) {
  std::lock_guard lock(shared.mu);
  auto it = shared.state.players.find(key);
  return it != shared.state.players.end() && it->second.token == token;
}

// Feeds the player until it is gone or replaced, or the track ends; then detaches the sink. A
// track that falls silent cannot keep the task waiting once its player is gone.
boost::asio::awaitable<void> feed_player_from(std::string key, uint64_t token,
                                              zorv_rt::mpsc::UnboundedReceiver<AudioChunk> chunks,
                                              std::shared_ptr<SharedAudio> shared,
                                              std::weak_ptr<livekit_ffi::AudioTrack> track,
                                              std::shared_ptr<livekit_ffi::NativeAudioSink> sink) {
  using namespace std::chrono_literals;
  for (;;) {
    auto ready = co_await zorv_rt::select(chunks, zorv_rt::sleep_branch(1s));
    if (ready.index() == 1) {
      if (!player_alive(*shared, key, token)) break;
      continue;
    }
    auto& chunk = std::get<0>(ready);
    if (!chunk || !feed_frame(*shared, key, token, *chunk)) break;
  }
  chunks.close();
  if (auto t = track.lock()) t->remove_sink(sink);
}

}  // namespace

void CallSession::play_audio_track(const std::string& room, const std::string& identity,
                                   const RemoteTrackPublication& publication, const RemoteAudioTrack& track) {
  const std::string key = room + "/" + identity + "/" + publication.sid().value;
  const bool screen_sound = source_key_name(false, publication.source()) == "screen_share_audio";
  auto& shared = audio->shared();
  const bool again = [&] {
    std::lock_guard lock(shared->mu);
    return shared->state.players.contains(key);
  }();
  if (again) audio_log()->debug("{} was played already: played anew", key);
  const uint64_t token = audio->add_player(key, identity, screen_sound);

  auto rtc = std::dynamic_pointer_cast<livekit_ffi::AudioTrack>(track.rtc_track());
  ZORV_CHECK(rtc != nullptr, "a remote audio track holds no audio track");
  auto [tx, rx] = zorv_rt::mpsc::unbounded_channel<AudioChunk>();
  auto sink = livekit_ffi::new_native_audio_sink(
      std::make_unique<webrtc_bridge::audio_track::ffi::AudioSinkWrapper>(std::make_shared<ChunkSink>(std::move(tx))),
      static_cast<int32_t>(audio->playout_rate()), 1);
  rtc->add_sink(sink);
  zorv_rt::spawn(feed_player_from(key, token, std::move(rx), shared, rtc, sink), "player feeder").detach();
}

void CallSession::set_volume(const std::string& identity, float volume, bool screen_sound) {
  volume = std::clamp(volume, 0.0f, 4.0f);
  auto& shared = audio->shared();
  std::lock_guard lock(shared->mu);
  auto& s = shared->state;
  (screen_sound ? s.screen_sound_volumes : s.microphone_volumes)[identity] = volume;
  for (auto& [key, player] : s.players)
    if (player.identity == identity && player.screen_sound == screen_sound) player.volume = volume;
}

}  // namespace zorv_call::session
