/*
 * Keeps the state shared by the handles of one track and switches its media on and off. The
 * handles and the variant types Track, LocalTrack and RemoteTrack all lead to one TrackInner,
 * whose record is read under a shared lock on info_mutex and written under an exclusive one.
 * Server descriptions enter through apply_info, while mute changes go through Track::set_muted,
 * which switches the media track first, then the flag, then runs a handler.
 */
#include "room/track/track.h"

#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/rtc_runtime.h"

namespace livekit::room::track {

// A track without a media track is legal: enabling or disabling it does nothing, yet set_muted
// still records the flag.
void TrackInner::enable() const {
  if (rtc_track) rtc_track->set_enabled(true);
}

void TrackInner::disable() const {
  if (rtc_track) rtc_track->set_enabled(false);
}

void TrackInner::set_transceiver(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) {
  std::shared_ptr<livekit_ffi::RtpTransceiver> old;
  {
    std::unique_lock lock(info_mutex);
    // Exchanging instead of assigning keeps the old reference alive past the lock, so a destructor
    // run by its release cannot hold up users of info_mutex.
    old = std::exchange(info.transceiver, std::move(transceiver));
  }
  // `old` is released here, outside the lock.
}

TrackSid TrackHandle::sid() const { return inner_->snapshot().sid; }

std::string TrackHandle::name() const {
  std::shared_lock lock(inner_->info_mutex);
  return inner_->info.name;
}

TrackKind TrackHandle::kind() const {
  std::shared_lock lock(inner_->info_mutex);
  return inner_->info.kind;
}

TrackSource TrackHandle::source() const {
  std::shared_lock lock(inner_->info_mutex);
  return inner_->info.source;
}

bool TrackHandle::is_muted() const {
  std::shared_lock lock(inner_->info_mutex);
  return inner_->info.muted;
}

namespace {

std::expected<void, std::string> apply_info(TrackInner& inner, livekit_protocol::TrackInfo info) {
  // Both checks come before the first write, so a refused kind or sid leaves the record exactly as
  // it was.
  auto kind = track_kind_from_proto(info.type);
  if (!kind) return std::unexpected(kind.error());
  if (!TrackSid::valid(info.sid)) return std::unexpected("invalid track sid: " + info.sid);
  // One exclusive lock spans all the writes, so a snapshot sees either the old description or the
  // new one, not a mix.
  std::unique_lock lock(inner.info_mutex);
  inner.info.kind = *kind;
  inner.info.source = track_source_from_proto(info.source);
  inner.info.name = std::move(info.name);
  inner.info.sid = TrackSid{std::move(info.sid)};
  inner.info.audio_features = audio_features_from_proto(info.audio_features);
  return {};
}

}  // namespace

std::optional<LocalAudioTrack> LocalAudioTrack::create_audio_track(
    const std::string& name, std::shared_ptr<livekit_ffi::AudioTrackSource> source,
    const std::shared_ptr<livekit_ffi::PeerConnectionFactory>& factory) {
  if (!factory) return std::nullopt;
  // The media track gets a random label; the caller's name goes only into the record.
  const std::string label = livekit_ffi::create_random_uuid();
  auto media = source ? factory->create_audio_track(label, source) : factory->create_device_audio_track(label);
  if (!media) return std::nullopt;
  // The sid keeps its kUnknownTrackSid default here, until update_info brings a valid one.
  TrackRecord record;
  record.name = name;
  record.kind = TrackKind::Audio;
  return LocalAudioTrack(std::make_shared<TrackInner>(std::move(record), std::move(media)), std::move(source));
}

// The temporary Track shares this handle's TrackInner, so the change takes the full set_muted
// path, handler included. The dropped result only tells whether anything changed.
void LocalAudioTrack::mute() const { (void)Track(*this).set_muted(true); }
void LocalAudioTrack::unmute() const { (void)Track(*this).set_muted(false); }

std::expected<void, std::string> LocalAudioTrack::update_info(livekit_protocol::TrackInfo info) const {
  return apply_info(*inner_, std::move(info));
}

std::variant<RemoteAudioTrack, RemoteVideoTrack> make_remote_track(
    const TrackSid& sid, const std::string& name, std::shared_ptr<livekit_ffi::MediaStreamTrack> media,
    std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) {
  TrackRecord record;
  record.sid = sid;
  record.name = name;
  record.transceiver = std::move(transceiver);
  // Must be read before media is moved into the TrackInner below. A null media track counts as
  // audio, both in the record and in the type returned.
  const bool video = media && media->kind() == "video";
  record.kind = video ? TrackKind::Video : TrackKind::Audio;
  auto inner = std::make_shared<TrackInner>(std::move(record), std::move(media));
  if (video) return RemoteVideoTrack(std::move(inner));
  return RemoteAudioTrack(std::move(inner));
}

// Track

const std::shared_ptr<TrackInner>& Track::inner() const {
  // The spelled-out return type matters: without it the lambda would return a copy, and the caller
  // would get a reference to a destroyed temporary.
  return std::visit([](const auto& t) -> const std::shared_ptr<TrackInner>& { return t.inner(); }, value_);
}

TrackSid Track::sid() const { return inner()->snapshot().sid; }

std::string Track::name() const {
  std::shared_lock lock(inner()->info_mutex);
  return inner()->info.name;
}

TrackKind Track::kind() const {
  std::shared_lock lock(inner()->info_mutex);
  return inner()->info.kind;
}

TrackSource Track::source() const {
  std::shared_lock lock(inner()->info_mutex);
  return inner()->info.source;
}

bool Track::is_muted() const {
  std::shared_lock lock(inner()->info_mutex);
  return inner()->info.muted;
}

bool Track::set_muted(bool muted) const {
  const auto& in = inner();
  {
    std::shared_lock lock(in->info_mutex);
    // Repeating the current state ends here. On an unmuted track, set_muted(true) disables the
    // media, stores the flag, runs the muted handler and returns true; a second set_muted(true)
    // returns false and runs nothing.
    if (in->info.muted == muted) return false;
  }
  if (muted) {
    in->disable();
  } else {
    in->enable();
  }
  {
    std::unique_lock lock(in->info_mutex);
    in->info.muted = muted;
  }
  // The handler runs with handlers.mutex held, so it must not itself change this track's mute
  // state: that would lock the same non-recursive mutex again. info_mutex is free by now, so the
  // handler may call is_muted().
  std::lock_guard lock(in->handlers.mutex);
  auto& handler = muted ? in->handlers.muted : in->handlers.unmuted;
  if (handler) handler(*this);
  return true;
}

std::expected<void, std::string> Track::update_info(livekit_protocol::TrackInfo info) const {
  return apply_info(*inner(), std::move(info));
}

std::optional<LocalTrack> Track::as_local() const {
  // The copied handle shares the same TrackInner, so changes made through it show in this Track
  // too.
  if (auto* a = std::get_if<LocalAudioTrack>(&value_)) return LocalTrack(*a);
  if (auto* v = std::get_if<LocalVideoTrack>(&value_)) return LocalTrack(*v);
  return std::nullopt;
}

std::optional<RemoteTrack> Track::as_remote() const {
  if (auto* a = std::get_if<RemoteAudioTrack>(&value_)) return RemoteTrack(*a);
  if (auto* v = std::get_if<RemoteVideoTrack>(&value_)) return RemoteTrack(*v);
  return std::nullopt;
}

// LocalTrack

const std::shared_ptr<TrackInner>& LocalTrack::inner() const {
  return std::visit([](const auto& t) -> const std::shared_ptr<TrackInner>& { return t.inner(); }, value_);
}
TrackSid LocalTrack::sid() const { return inner()->snapshot().sid; }
std::string LocalTrack::name() const { return to_track().name(); }
TrackKind LocalTrack::kind() const { return to_track().kind(); }
bool LocalTrack::is_muted() const { return to_track().is_muted(); }
const std::shared_ptr<livekit_ffi::MediaStreamTrack>& LocalTrack::rtc_track() const { return inner()->rtc_track; }
void LocalTrack::set_transceiver(std::shared_ptr<livekit_ffi::RtpTransceiver> t) const {
  // Goes through the handle because LocalVideoTrack declares its own set_transceiver, which
  // writing to inner() directly would bypass. Moving from the captured reference is fine, as visit
  // calls the lambda once.
  std::visit([&](const auto& track) { track.set_transceiver(std::move(t)); }, value_);
}
std::shared_ptr<livekit_ffi::RtpTransceiver> LocalTrack::transceiver() const { return inner()->transceiver(); }
Track LocalTrack::to_track() const {
  return std::visit([](const auto& t) { return Track(t); }, value_);
}

// RemoteTrack

const std::shared_ptr<TrackInner>& RemoteTrack::inner() const {
  return std::visit([](const auto& t) -> const std::shared_ptr<TrackInner>& { return t.inner(); }, value_);
}
TrackSid RemoteTrack::sid() const { return inner()->snapshot().sid; }
TrackKind RemoteTrack::kind() const { return to_track().kind(); }
Track RemoteTrack::to_track() const {
  return std::visit([](const auto& t) { return Track(t); }, value_);
}

}  // namespace livekit::room::track
