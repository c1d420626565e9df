/*
 * Feeds made-up sound and pictures into local tracks, measures what arrives at the other end, and
 * plays the part of a room for each connected participant. connect_peer joins the server, sets up
 * the local participant and optional encryption, and last of all starts room_task. That coroutine
 * turns participant updates into entries of Peer::remotes and passes each arriving media track to
 * the entry its stream id names. Tests run on another thread and read the results through Peer's
 * locking accessors, or hang counting sinks on the remote tracks with listen.
 */
#pragma once
// Just enough of a room for tests and benchmarks of publishing: a ticker that feeds sources,
// sinks that count audio level and video frames, and peers whose remote participants follow
// the server's updates and get the media tracks that arrive.
#include <api/media_stream_interface.h>
#include <rtc_base/time_utils.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "frame_counter.h"
#include "livekit_ffi/audio_track_source.h"
#include "livekit_ffi/video_frame.h"
#include "livekit_ffi/video_frame_buffer.h"
#include "livekit_ffi/video_track_source.h"
#include "room/e2ee/manager.h"
#include "room/participant/participant.h"
#include "rtc_engine/rtc_engine.h"
#include "zorv_rt/runtime.h"
#include "zorv_test/eventually.h"

namespace livekit::room::participant::test {
namespace lp = livekit_protocol;
using namespace std::chrono_literals;

using zorv_test::eventually;

// Calls `tick` with 0, 1, 2 and so on from a thread of its own, the first time at once. Whatever
// `tick` uses must outlive the Ticker, and `tick` must not destroy it, since the destructor joins
// that same thread.
class Ticker {
 public:
  Ticker(std::chrono::microseconds period, std::function<void(int64_t)> tick)
      : thread_([this, period, tick = std::move(tick)] {
          auto next = std::chrono::steady_clock::now();
          for (int64_t n = 0; !stop_; ++n) {
            tick(n);
            // Deadlines are counted from the start, not from the end of the last tick, so delays
            // do not add up. With a period of 10 ms and a first tick that takes 14 ms, the second
            // starts at once and the third is still due at 20 ms.
            next += period;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Ticker() {
    stop_ = true;
    // The sleep is not cut short, so this can take the rest of a period or of a running tick. Once
    // it returns, no further tick can happen.
    thread_.join();
  }

 private:
  // Declared before thread_ so that it is initialised by the time the new thread first reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One still picture in one colour, fed to `source` 30 times a second for as long as this lives.
class StillFeed {
 public:
  StillFeed(std::shared_ptr<livekit_ffi::VideoTrackSource> source, int width, int height, uint8_t y, uint8_t u,
            uint8_t v)
      : source_(std::move(source)),
        picture_(livekit_ffi::new_i420_buffer_unfilled(width, height, width, (width + 1) / 2, (width + 1) / 2)) {
    // Half sizes round up, so odd dimensions keep their last chroma column and row: 5 by 3 gives 3
    // * 2 = 6 bytes for each chroma plane. Filling each plane in one run relies on strides without
    // padding, as asked for above.
    const int chroma = ((width + 1) / 2) * ((height + 1) / 2);
    std::fill_n(picture_->mutable_data_y(), width * height, y);
    std::fill_n(picture_->mutable_data_u(), chroma, u);
    std::fill_n(picture_->mutable_data_v(), chroma, v);
    // Started only after the planes are filled, because the first tick sends the picture straight
    // away.
    ticker_.emplace(std::chrono::microseconds(33'333), [this](int64_t) {
      auto builder = livekit_ffi::new_video_frame_builder();
      builder->set_video_frame_buffer(*picture_);
      builder->set_timestamp_us(rtc::TimeMicros());
      source_->on_captured_frame(*builder->build(), {});
    });
  }

 private:
  std::shared_ptr<livekit_ffi::VideoTrackSource> source_;
  std::unique_ptr<livekit_ffi::I420Buffer> picture_;
  std::optional<Ticker> ticker_;  // last: it stops before the picture goes
};

class LevelSink : public webrtc::AudioTrackSinkInterface {
 public:
  // Looks at all channels * frames interleaved samples and keeps the loudest since the sink was
  // made, so max_peak never falls. Samples are widened to int before abs because -32768 has no
  // positive counterpart in 16 bits.
  void OnData(const void* data, int bits, int, size_t channels, size_t frames) override {
    if (bits != 16) return;
    const auto* s = static_cast<const int16_t*>(data);
    int peak = 0;
    for (size_t i = 0; i < channels * frames; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    max_peak = std::max(max_peak.load(), peak);
  }
  // Atomic because the thread that delivers audio writes it while a test reads it.
  std::atomic<int> max_peak{0};
};

using FrameSink = bridge_test::FrameCounter;

// A microphone tone and a camera of the given size, fed for as long as this lives.
struct Media {
  Media(const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory, int width, int height)
      : audio_source(livekit_ffi::new_audio_track_source({}, 48000, 1, 0)),
        video_source(livekit_ffi::new_video_track_source(
            {static_cast<uint32_t>(width), static_cast<uint32_t>(height)}, false)),
        mic(*track::LocalAudioTrack::create_audio_track("microphone", audio_source, factory)),
        camera(*track::LocalVideoTrack::create_video_track("camera", video_source, factory)),
        picture(livekit_ffi::new_i420_buffer_unfilled(width, height, width, (width + 1) / 2, (width + 1) / 2)) {
    const int chroma = ((width + 1) / 2) * ((height + 1) / 2);
    std::fill_n(picture->mutable_data_y(), width * height, 120);
    std::fill_n(picture->mutable_data_u(), chroma, 90);
    std::fill_n(picture->mutable_data_v(), chroma, 200);
    // 480 samples at 48000 Hz last 10 ms, which matches the tick. Counting samples from n * 480
    // carries the phase over from chunk to chunk, so the 440 Hz tone has no clicks; at half scale
    // it peaks near 16384.
    audio_feed.emplace(std::chrono::milliseconds(10), [this](int64_t n) {
      std::vector<int16_t> chunk(480);
      for (int i = 0; i < 480; ++i)
        chunk[i] = static_cast<int16_t>(
            std::lround(0.5 * 32767 * std::sin(2 * std::numbers::pi * 440 * (n * 480 + i) / 48000.0)));
      audio_source->capture_frame(chunk, 48000, 1, 480, nullptr, nullptr);
    });
    video_feed.emplace(std::chrono::microseconds(33'333), [this, width](int64_t n) {
      // A bar that moves, so that every frame carries something to encode.
      auto* y = picture->mutable_data_y();
      // The bar moves 8 pixels a tick and wraps: at width 640 it is back at column 0 when n is 80.
      // It covers the top 16 rows, so the height must be at least 16, and columns it has left keep
      // their last value.
      const int column = static_cast<int>((n * 8) % width);
      for (int row = 0; row < 16; ++row) y[row * width + column] = static_cast<uint8_t>(n * 37);
      auto builder = livekit_ffi::new_video_frame_builder();
      builder->set_video_frame_buffer(*picture);
      builder->set_timestamp_us(rtc::TimeMicros());
      video_source->on_captured_frame(*builder->build(), {});
    });
  }
  std::shared_ptr<livekit_ffi::AudioTrackSource> audio_source;
  std::shared_ptr<livekit_ffi::VideoTrackSource> video_source;
  track::LocalAudioTrack mic;
  track::LocalVideoTrack camera;
  std::unique_ptr<livekit_ffi::I420Buffer> picture;
  // Declared last so that both threads are joined before the sources and the picture they use are
  // destroyed.
  std::optional<Ticker> audio_feed, video_feed;
};

// Just enough of a room for these tests: the participants the server reports, and media
// tracks handed to them.
struct Peer {
  std::shared_ptr<rtc_engine::RtcEngine> engine;
  std::optional<LocalParticipant> local;
  // Guards remotes, log and crypt_states. It is not recursive, so it must not be held while
  // calling anything that may run a handler, as handlers call note and note_state. The local
  // participant and e2ee are set before the room task starts and need no lock there.
  std::mutex mutex;
  std::map<std::string, RemoteParticipant> remotes;  // by sid
  std::vector<std::string> log;
  std::optional<zorv_rt::JoinHandle<void>> task;
  // As a room does: every subscribed and published track passes through the manager first.
  std::optional<e2ee::E2eeManager> e2ee;
  std::vector<std::pair<std::string, e2ee::FrameCryptionState>> crypt_states;

  void note_state(const std::string& identity, e2ee::FrameCryptionState state) {
    std::lock_guard lock(mutex);
    crypt_states.emplace_back(identity, state);
  }
  bool saw_state(const std::string& identity, e2ee::FrameCryptionState state) {
    std::lock_guard lock(mutex);
    return std::find(crypt_states.begin(), crypt_states.end(), std::make_pair(identity, state)) != crypt_states.end();
  }

  // Searches by identity although the map is keyed by sid, and returns a copy made under the lock,
  // so the caller does not hold a reference into the map. room_task never erases entries, so
  // someone who has left is still found.
  std::optional<RemoteParticipant> remote(const std::string& identity) {
    std::lock_guard lock(mutex);
    for (auto& [sid, p] : remotes)
      if (p.identity().value == identity) return p;
    return std::nullopt;
  }
  void note(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  // Matches a whole entry, such as "muted camera". Entries stay in the log, so once true this
  // remains true and can be polled without missing a short-lived change.
  bool saw(const std::string& s) {
    std::lock_guard lock(mutex);
    return std::find(log.begin(), log.end(), s) != log.end();
  }
};

// Sinks on the remote media tracks that `from` publishes, as `at` sees them now.
struct Received {
  std::shared_ptr<LevelSink> level = std::make_shared<LevelSink>();
  std::shared_ptr<FrameSink> frames = std::make_shared<FrameSink>();
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audio;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video;
  // Takes the sinks off before the members go, since the tracks were given plain pointers to them.
  // The reference-counted audio and video members keep the tracks alive until then.
  ~Received() {
    if (audio) audio->RemoveSink(level.get());
    if (video) video->RemoveSink(frames.get());
  }
};
// Picks up only tracks that are there at the time of the call, so wait for the subscriptions
// first. It expects at most one audio and one video track, because Received keeps one pointer for
// each.
inline std::unique_ptr<Received> listen(const RemoteParticipant& from) {
  auto r = std::make_unique<Received>();
  const auto* p = &from;
  for (auto& [sid, pub] : p->track_publications()) {
    auto t = pub.track();
    // A publication is known from the server's update before its media arrives, and until then it
    // has no track.
    if (!t) continue;
    auto* media = t->inner()->rtc_track->rtc_track();
    if (t->kind() == track::TrackKind::Audio) {
      r->audio = static_cast<webrtc::AudioTrackInterface*>(media);
      r->audio->AddSink(r->level.get());
    } else {
      r->video = static_cast<webrtc::VideoTrackInterface*>(media);
      r->video->AddOrUpdateSink(r->frames.get(), rtc::VideoSinkWants());
    }
  }
  return r;
}
// Returns null while `at` has not yet heard of `from`.
inline std::unique_ptr<Received> listen(Peer& at, const std::string& from) {
  auto p = at.remote(from);
  return p ? listen(*p) : nullptr;
}

// Runs until the event channel yields nothing more. It takes the Peer by value, so the coroutine
// keeps it alive for as long as it runs.
inline boost::asio::awaitable<void> room_task(std::shared_ptr<Peer> peer, rtc_engine::EngineEventReceiver events,
                                       std::string self_sid) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    if (auto* u = std::get_if<rtc_engine::EngineEvent::ParticipantUpdate>(&e->event)) {
      for (auto& info : u->updates) {
        // Updates can list this participant too; it is already held as `local` and must not also
        // become a remote one.
        if (info.sid == self_sid) continue;
        std::optional<RemoteParticipant> p;
        {
          // Copies the participant out and lets the lock go at once, because update_info below can
          // run handlers that take the same mutex.
          std::lock_guard lock(peer->mutex);
          auto it = peer->remotes.find(info.sid);
          if (it != peer->remotes.end()) p = it->second;
        }
        if (!p) {
          ParticipantInner::Create c;
          c.engine = peer->engine;
          c.sid = ParticipantSid{info.sid};
          c.identity = ParticipantIdentity{info.identity};
          p.emplace(ParticipantInner::create(std::move(c)), std::make_shared<RemoteParticipantState>(true));
          auto& h = *p->remote()->handlers;
          // The Peer owns the participants and they own these handlers, so a shared pointer here
          // would form a cycle and none of them would ever be freed.
          std::weak_ptr<Peer> weak = peer;
          auto note = [weak](std::string s) {
            if (auto p = weak.lock()) p->note(std::move(s));
          };
          h.track_subscribed.set([note, weak](RemoteParticipant p, RemoteTrackPublication pub, track::RemoteTrack t) {
            // The manager goes first, so that a test which sees "subscribed ..." in the log knows
            // the manager has already been told of the track.
            if (auto peer = weak.lock(); peer && peer->e2ee) peer->e2ee->on_track_subscribed(t, pub, p);
            note("subscribed " + pub.name());
          });
          h.track_unsubscribed.set([weak](RemoteParticipant p, RemoteTrackPublication pub, track::RemoteTrack t) {
            if (auto peer = weak.lock(); peer && peer->e2ee) peer->e2ee->on_track_unsubscribed(t, pub, p);
          });
          h.track_unpublished.set([note](RemoteParticipant, RemoteTrackPublication pub) { note("unpublished " + pub.name()); });
          p->inner()->handlers->track_muted.set([note](Participant, TrackPublication pub) { note("muted " + pub.name()); });
          p->inner()->handlers->track_unmuted.set([note](Participant, TrackPublication pub) { note("unmuted " + pub.name()); });
          // Held only to the end of this block, so it is released before update_info. The handlers
          // are all set by now, so they also hear what the first update brings about.
          std::lock_guard lock(peer->mutex);
          peer->remotes.emplace(info.sid, *p);
        }
        p->update_info(info);
      }
    } else if (auto* m = std::get_if<rtc_engine::EngineEvent::MediaTrack>(&e->event)) {
      if (m->stream_ids.empty()) continue;
      const auto& id = m->stream_ids[0];
      // The stream id joins two sids with a bar: "PA_a|TR_1" has it at index 4, which gives
      // participant "PA_a" and track "TR_1". Ids without a bar are skipped.
      const auto bar = id.find('|');
      if (bar == std::string::npos) continue;
      std::optional<RemoteParticipant> p;
      {
        std::lock_guard lock(peer->mutex);
        auto it = peer->remotes.find(id.substr(0, bar));
        if (it != peer->remotes.end()) p = it->second;
      }
      // Spawned rather than awaited, so that a subscription that takes time does not hold up later
      // events. Media for a participant not yet in remotes is dropped.
      if (p) zorv_rt::spawn(p->add_subscribed_media_track(TrackSid{id.substr(bar + 1)}, m->track, m->transceiver)).detach();
    }
  }
}

// Connects one participant and starts its room task.
inline std::shared_ptr<Peer> connect_peer(zorv_rt::Runtime& rt, const std::string& url, const std::string& token,
                                          const std::string& identity,
                                          const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory,
                                          std::optional<e2ee::E2eeOptions> encryption = std::nullopt) {
  rtc_engine::EngineOptions options;
  options.session.factory = factory;
  auto c = rt.block_on(rtc_engine::RtcEngine::connect(url, token, options));
  // A failed connection is reported as a null pointer without the reason, so callers must check
  // before use.
  if (!c) return nullptr;
  auto peer = std::make_shared<Peer>();
  peer->engine = c->engine;
  const auto& self = c->join_response.participant;
  ParticipantInner::Create create;
  create.engine = c->engine;
  create.sid = ParticipantSid{self ? self->sid : ""};
  create.identity = ParticipantIdentity{identity};
  create.runtime = rt.handle();
  auto local_state = std::make_shared<LocalParticipantState>();
  local_state->factory = factory;
  if (encryption) {
    peer->e2ee.emplace(encryption, true, factory);
    // Set before the local participant is made from this state, so that its first publication
    // already uses it.
    local_state->encryption_type = peer->e2ee->encryption_type();
    std::weak_ptr<Peer> weak = peer;
    // The Peer owns the manager, so its callbacks must not own the Peer in return.
    peer->e2ee->on_state_changed([weak](const std::string& id, e2ee::FrameCryptionState state) {
      if (auto p = weak.lock()) p->note_state(id, state);
    });
    local_state->local_track_published.set([weak](LocalParticipant p, LocalTrackPublication pub) {
      if (auto peer = weak.lock(); peer && peer->e2ee) peer->e2ee->on_local_track_published(pub, p);
    });
    local_state->local_track_unpublished.set([weak](LocalParticipant p, LocalTrackPublication pub) {
      if (auto peer = weak.lock(); peer && peer->e2ee) peer->e2ee->on_local_track_unpublished(pub, p);
    });
  }
  peer->local.emplace(ParticipantInner::create(std::move(create)), local_state);
  // As the room does: mute requests go to the server only while the room listens.
  peer->local->inner()->handlers->track_muted.set([](Participant, TrackPublication) {});
  peer->local->inner()->handlers->track_unmuted.set([](Participant, TrackPublication) {});
  // Comes last because the task may handle events at once, and its handlers read peer->e2ee. Only
  // c->events is moved from, so `self`, which points into c->join_response, is still valid here.
  peer->task = rt.spawn(room_task(peer, std::move(c->events), self ? self->sid : ""));
  return peer;
}

// Encryption for participants who all hold `key` for each of `identities`.
inline e2ee::E2eeOptions shared_key(const std::vector<uint8_t>& key, const std::vector<std::string>& identities) {
  // Each call makes a provider of its own with the same salt, so peers that pass equal keys match
  // without sharing an object. `identities` must name the publishers a peer wants to decrypt as
  // well as the peer itself.
  livekit_ffi::KeyProviderOptions o;
  o.ratchet_salt = {'z', 'o', 'r', 'v'};
  o.failure_tolerance = 0;
  e2ee::KeyProvider provider(livekit_ffi::new_key_provider(o));
  for (const auto& id : identities) provider.set_key(ParticipantIdentity{id}, 0, key);
  return e2ee::E2eeOptions{provider, e2ee::EncryptionType::Gcm};
}

}  // namespace livekit::room::participant::test
