#pragma once
// Tracks: local audio and video that this program sends, remote audio and video it receives.
// Every handle of one track shares its TrackInner, so all copies see the same state.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtp_objects.h"
#include "protocol/livekit_protocol.h"
#include "room/track/track_types.h"
#include "room/track/video_timing.h"

namespace livekit_ffi {
class AudioTrackSource;
class PacketTrailerHandler;
class PeerConnectionFactory;
}  // namespace livekit_ffi

namespace livekit::room::track {

class Track;

struct TrackRecord {
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver;
  TrackSid sid{std::string(kUnknownTrackSid)};
  std::string name;
  std::vector<livekit_protocol::AudioTrackFeature> audio_features;
  TrackKind kind = TrackKind::Audio;
  bool muted = false;
  TrackSource source = TrackSource::Unknown;
};

// The muted and unmuted handlers of a track, under one mutex. The publication holding the
// track registers them.
struct TrackHandlers {
  std::mutex mutex;
  std::function<void(Track)> muted;
  std::function<void(Track)> unmuted;
};

struct TrackInner {
  TrackInner(TrackRecord record, std::shared_ptr<livekit_ffi::MediaStreamTrack> track)
      : info(std::move(record)), rtc_track(std::move(track)) {}

  mutable std::shared_mutex info_mutex;
  TrackRecord info;
  const std::shared_ptr<livekit_ffi::MediaStreamTrack> rtc_track;
  TrackHandlers handlers;

  void enable() const;
  void disable() const;
  TrackRecord snapshot() const {
    std::shared_lock lock(info_mutex);
    return info;
  }
  void set_transceiver(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver);
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver() const {
    std::shared_lock lock(info_mutex);
    return info.transceiver;
  }
};

// Shared accessors of every track handle.
class TrackHandle {
 public:
  const std::shared_ptr<TrackInner>& inner() const { return inner_; }
  TrackSid sid() const;
  std::string name() const;
  TrackKind kind() const;
  TrackSource source() const;
  bool is_muted() const;
  const std::shared_ptr<livekit_ffi::MediaStreamTrack>& rtc_track() const { return inner_->rtc_track; }
  bool enabled() const { return inner_->rtc_track && inner_->rtc_track->enabled(); }

 protected:
  explicit TrackHandle(std::shared_ptr<TrackInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<TrackInner> inner_;
};

class LocalAudioTrack : public TrackHandle {
 public:
  // A native source is fed by the program; none: the library's audio device feeds the track.
  // Empty when the factory cannot make the media track.
  static std::optional<LocalAudioTrack> create_audio_track(
      const std::string& name, std::shared_ptr<livekit_ffi::AudioTrackSource> source,
      const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory);

  void mute() const;
  void unmute() const;
  const std::shared_ptr<livekit_ffi::AudioTrackSource>& audio_source() const { return source_; }
  void set_transceiver(std::shared_ptr<livekit_ffi::RtpTransceiver> t) const { inner_->set_transceiver(std::move(t)); }
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver() const { return inner_->transceiver(); }
  std::expected<void, std::string> update_info(livekit_protocol::TrackInfo info) const;

  LocalAudioTrack(std::shared_ptr<TrackInner> inner, std::shared_ptr<livekit_ffi::AudioTrackSource> source)
      : TrackHandle(std::move(inner)), source_(std::move(source)) {}

 private:
  std::shared_ptr<livekit_ffi::AudioTrackSource> source_;  // empty: device source
};

class RemoteAudioTrack : public TrackHandle {
 public:
  explicit RemoteAudioTrack(std::shared_ptr<TrackInner> inner) : TrackHandle(std::move(inner)) {}
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver() const { return inner_->transceiver(); }
};

// Where the subscribe timing records of a remote video track's receiver go; read when the
// track is subscribed.
struct SubscribeTimingSlot {
  std::mutex mutex;
  std::optional<VideoTimingSender> observer;
  // The receiver's packet trailer handler, kept for as long as the track (its frames' trailer
  // metadata is looked up through it).
  std::shared_ptr<livekit_ffi::PacketTrailerHandler> trailer_handler;
};

class RemoteVideoTrack : public TrackHandle {
 public:
  explicit RemoteVideoTrack(std::shared_ptr<TrackInner> inner)
      : TrackHandle(std::move(inner)), timing_(std::make_shared<SubscribeTimingSlot>()) {}
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver() const { return inner_->transceiver(); }
  const std::shared_ptr<SubscribeTimingSlot>& timing_slot() const { return timing_; }
  // Takes effect when the track is next subscribed (its receiver's trailer handler is made then).
  void set_subscribe_timing_observer(std::optional<VideoTimingSender> observer) const {
    std::optional<VideoTimingSender> old;
    std::lock_guard lock(timing_->mutex);
    old = std::exchange(timing_->observer, std::move(observer));
  }

 private:
  std::shared_ptr<SubscribeTimingSlot> timing_;
};

// Makes a remote track of the media track's kind, with its sid and transceiver already set.
std::variant<RemoteAudioTrack, RemoteVideoTrack> make_remote_track(
    const TrackSid& sid, const std::string& name, std::shared_ptr<livekit_ffi::MediaStreamTrack> media,
    std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver);

}  // namespace livekit::room::track

#include "room/track/local_video_track.h"

namespace livekit::room::track {

class LocalTrack;
class RemoteTrack;

class Track {
 public:
  using Value = std::variant<LocalAudioTrack, LocalVideoTrack, RemoteAudioTrack, RemoteVideoTrack>;
  Track(Value v) : value_(std::move(v)) {}  // NOLINT: a track handle converts
  Track(LocalAudioTrack t) : value_(std::move(t)) {}  // NOLINT
  Track(LocalVideoTrack t) : value_(std::move(t)) {}  // NOLINT
  Track(RemoteAudioTrack t) : value_(std::move(t)) {}  // NOLINT
  Track(RemoteVideoTrack t) : value_(std::move(t)) {}  // NOLINT

  const Value& value() const { return value_; }
  const std::shared_ptr<TrackInner>& inner() const;
  TrackSid sid() const;
  std::string name() const;
  TrackKind kind() const;
  TrackSource source() const;
  bool is_muted() const;
  bool is_local() const { return value_.index() < 2; }
  bool is_remote() const { return !is_local(); }

  // True when the state changed; then the media track is switched and the handler runs.
  bool set_muted(bool muted) const;
  // Takes the server's description; the mute state and the transceiver stay.
  std::expected<void, std::string> update_info(livekit_protocol::TrackInfo info) const;

  std::optional<LocalTrack> as_local() const;
  std::optional<RemoteTrack> as_remote() const;
  bool same(const Track& other) const { return inner() == other.inner(); }

 private:
  Value value_;
};

class LocalTrack {
 public:
  using Value = std::variant<LocalAudioTrack, LocalVideoTrack>;
  LocalTrack(LocalAudioTrack t) : value_(std::move(t)) {}  // NOLINT
  LocalTrack(LocalVideoTrack t) : value_(std::move(t)) {}  // NOLINT
  const Value& value() const { return value_; }
  const std::shared_ptr<TrackInner>& inner() const;
  TrackSid sid() const;
  std::string name() const;
  TrackKind kind() const;
  bool is_muted() const;
  const std::shared_ptr<livekit_ffi::MediaStreamTrack>& rtc_track() const;
  void set_transceiver(std::shared_ptr<livekit_ffi::RtpTransceiver> t) const;
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver() const;
  Track to_track() const;

 private:
  Value value_;
};

class RemoteTrack {
 public:
  using Value = std::variant<RemoteAudioTrack, RemoteVideoTrack>;
  RemoteTrack(RemoteAudioTrack t) : value_(std::move(t)) {}  // NOLINT
  RemoteTrack(RemoteVideoTrack t) : value_(std::move(t)) {}  // NOLINT
  const Value& value() const { return value_; }
  const std::shared_ptr<TrackInner>& inner() const;
  TrackSid sid() const;
  TrackKind kind() const;
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver() const { return inner()->transceiver(); }
  Track to_track() const;

 private:
  Value value_;
};

}  // namespace livekit::room::track
