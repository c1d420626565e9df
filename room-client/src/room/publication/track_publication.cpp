/*
 * Keeps one shared, locked record per published track and gives local and remote handles ways to
 * read and change it. Handles are cheap to copy: copies share the same TrackPublicationInner,
 * whose info_mutex guards the record, plus a local or remote state with a mutex of its own. A
 * server record is checked first and only then written over the old one. Attaching a track also
 * redirects that track's mute callbacks to the publication's handlers, through weak pointers. The
 * remote side reports its changes through handler slots, called once the record's lock is
 * released.
 */
#include "room/publication/track_publication.h"

#include "zorv_rt/log.h"
#include "zorv_rt/select.h"

namespace livekit::room::publication {
namespace lp = livekit_protocol;

std::string_view enum_name(VideoQuality quality) {
  switch (quality) {
    case VideoQuality::Low: return "Low";
    case VideoQuality::Medium: return "Medium";
    case VideoQuality::Off: return "Off";
    default: return "High";
  }
}

namespace {

// Any one sign is enough: the flag, two layers on the track, or two layers within a single codec.
// A record with the flag unset, no track layers and one codec of three layers counts; two codecs
// of one layer each do not.
bool simulcasted(const lp::TrackInfo& info) {
  if (info.simulcast || info.layers.size() >= 2) return true;
  for (const auto& c : info.codecs)
    if (c.layers.size() >= 2) return true;
  return false;
}

// Every field but `muted` and `track`, from a record already checked.
void apply_record(PublicationRecord& r, const lp::TrackInfo& info, track::TrackKind kind) {
  // Nothing is locked here. `create` calls this while no one else can see the record, and
  // `update_info` calls it holding info_mutex exclusively; a new caller must do one or the other.
  r.simulcasted = simulcasted(info);
  r.proto = info;
  r.kind = kind;
  const auto enc = static_cast<int32_t>(info.encryption);
  // Values outside 0 to 2 are stored as 0, so is_encrypted() answers false for them.
  r.encryption_type = enc >= 0 && enc <= 2 ? static_cast<uint8_t>(enc) : 0;
  r.name = info.name;
  r.sid = TrackSid{info.sid};
  r.width = info.width;
  r.height = info.height;
  r.mime_type = info.mime_type;
  r.audio_features = track::audio_features_from_proto(info.audio_features);
  // The record is reused on each update, so without this the features of successive updates would
  // pile up.
  r.packet_trailer_features.clear();
  for (auto f : info.packet_trailer_features) {
    const auto v = static_cast<int32_t>(f);
    // Unknown values are dropped rather than mapped: 1, 7, 2 is kept as 1, 2.
    if (v >= 0 && v <= 2) r.packet_trailer_features.push_back(static_cast<uint8_t>(v));
  }
  r.source = track::track_source_from_proto(info.source);
}

// Runs before any write, so a refused record leaves an existing publication as it was. An unusable
// type is reported ahead of a bad sid.
std::expected<track::TrackKind, std::string> checked_kind(const lp::TrackInfo& info) {
  auto kind = track::track_kind_from_proto(info.type);
  if (!kind) return kind;
  if (!TrackSid::valid(info.sid)) return std::unexpected("invalid track sid: " + info.sid);
  return kind;
}

// Copies one field out under the shared lock, so the result stays valid after a later update. Two
// calls may straddle an update; values that belong together need a single lock.
template <typename T>
T read(const TrackPublicationInner& inner, T PublicationRecord::*field) {
  std::shared_lock lock(inner.info_mutex);
  return inner.info.*field;
}

}  // namespace

// PublicationHandle

TrackSid PublicationHandle::sid() const { return read(*inner_, &PublicationRecord::sid); }
std::string PublicationHandle::name() const { return read(*inner_, &PublicationRecord::name); }
track::TrackKind PublicationHandle::kind() const { return read(*inner_, &PublicationRecord::kind); }
track::TrackSource PublicationHandle::source() const { return read(*inner_, &PublicationRecord::source); }
bool PublicationHandle::is_simulcasted() const { return read(*inner_, &PublicationRecord::simulcasted); }
bool PublicationHandle::is_muted() const { return read(*inner_, &PublicationRecord::muted); }
std::pair<uint32_t, uint32_t> PublicationHandle::dimension() const {
  // Both numbers are taken under one lock. With two separate reads, an update from 640x360 to
  // 1280x720 could be seen as 640x720.
  std::shared_lock lock(inner_->info_mutex);
  return {inner_->info.width, inner_->info.height};
}
lp::TrackInfo PublicationHandle::proto_info() const { return read(*inner_, &PublicationRecord::proto); }
bool PublicationHandle::is_encrypted() const { return read(*inner_, &PublicationRecord::encryption_type) != 0; }
std::string PublicationHandle::mime_type() const { return read(*inner_, &PublicationRecord::mime_type); }
std::vector<uint8_t> PublicationHandle::packet_trailer_features() const {
  return read(*inner_, &PublicationRecord::packet_trailer_features);
}

// TrackPublication

std::expected<std::shared_ptr<TrackPublicationInner>, std::string> TrackPublication::create(
    lp::TrackInfo info, std::optional<track::Track> track) {
  auto kind = checked_kind(info);
  if (!kind) return std::unexpected(kind.error());
  auto inner = std::make_shared<TrackPublicationInner>();
  apply_record(inner->info, info, *kind);
  // `apply_record` leaves these two fields to its callers. Here they are just stored: no handler
  // fires, and a track given here gets no mute forwarders, which only `set_track` installs.
  inner->info.muted = info.muted;
  inner->info.track = std::move(track);
  return inner;
}

void TrackPublication::set_track(const std::shared_ptr<TrackPublicationInner>& inner, const TrackPublication& handle,
                                 std::optional<track::Track> track) {
  // Lock order is info_mutex first, then the track's handlers mutex. Code that needs both must
  // take them the same way round.
  std::unique_lock lock(inner->info_mutex);
  // The old track may live on elsewhere, so its forwarders are replaced by empty ones and its
  // muting no longer reaches this publication. The inner lock ends with this block, so giving the
  // same track again does not lock its mutex twice.
  if (inner->info.track) {
    auto& old = inner->info.track->inner()->handlers;
    std::lock_guard h(old.mutex);
    old.muted = [](track::Track) {};
    old.unmuted = [](track::Track) {};
  }
  inner->info.track = std::move(track);
  // Taking the track away keeps the sid and the rest of the record.
  if (!inner->info.track) return;
  inner->info.sid = inner->info.track->sid();
  auto handlers = inner->handlers;
  // The publication holds the track: the track's forwarders hold the publication weakly.
  std::weak_ptr<TrackPublicationInner> weak_inner = inner;
  std::weak_ptr<LocalPublicationState> weak_local;
  std::weak_ptr<RemotePublicationState> weak_remote;
  if (const auto* local = handle.as_local()) weak_local = local->local();
  if (const auto* remote = handle.as_remote()) weak_remote = remote->remote();
  // Rebuilds a full handle when a mute callback runs. Just one of the two weak states was set
  // above, and the one that locks decides the kind. If the publication has gone, the result is
  // empty and the callback does nothing.
  auto relock = [weak_inner, weak_local, weak_remote]() -> std::optional<TrackPublication> {
    auto strong = weak_inner.lock();
    if (!strong) return std::nullopt;
    if (auto l = weak_local.lock()) return TrackPublication(LocalTrackPublication(strong, std::move(l)));
    if (auto r = weak_remote.lock()) return TrackPublication(RemoteTrackPublication(strong, std::move(r)));
    return std::nullopt;
  };
  auto& th = inner->info.track->inner()->handlers;
  std::lock_guard h(th.mutex);
  th.muted = [handlers, relock](track::Track) {
    if (auto p = relock()) handlers->muted.call(*p);
  };
  th.unmuted = [handlers, relock](track::Track) {
    if (auto p = relock()) handlers->unmuted.call(*p);
  };
}

const std::shared_ptr<TrackPublicationInner>& TrackPublication::inner() const {
  // The spelled-out return type matters: a deduced one would return a copy of the pointer, and the
  // reference handed to the caller would dangle. The reference lives as long as this handle's
  // value.
  return std::visit([](const auto& p) -> const std::shared_ptr<TrackPublicationInner>& { return p.inner(); }, value_);
}

TrackSid TrackPublication::sid() const { return read(*inner(), &PublicationRecord::sid); }
std::string TrackPublication::name() const { return read(*inner(), &PublicationRecord::name); }
track::TrackKind TrackPublication::kind() const { return read(*inner(), &PublicationRecord::kind); }
track::TrackSource TrackPublication::source() const { return read(*inner(), &PublicationRecord::source); }
bool TrackPublication::is_simulcasted() const { return read(*inner(), &PublicationRecord::simulcasted); }
bool TrackPublication::is_muted() const { return read(*inner(), &PublicationRecord::muted); }
std::pair<uint32_t, uint32_t> TrackPublication::dimension() const {
  std::shared_lock lock(inner()->info_mutex);
  return {inner()->info.width, inner()->info.height};
}
lp::TrackInfo TrackPublication::proto_info() const { return read(*inner(), &PublicationRecord::proto); }
bool TrackPublication::is_encrypted() const { return read(*inner(), &PublicationRecord::encryption_type) != 0; }
std::optional<track::Track> TrackPublication::track() const { return read(*inner(), &PublicationRecord::track); }

// LocalTrackPublication

std::optional<track::LocalTrack> LocalTrackPublication::track() const {
  auto t = read(*inner_, &PublicationRecord::track);
  return t ? t->as_local() : std::nullopt;
}

TrackPublishOptions LocalTrackPublication::publish_options() const {
  std::lock_guard lock(local_->mutex);
  return local_->options;
}

void LocalTrackPublication::set_publish_options(TrackPublishOptions options) const {
  std::lock_guard lock(local_->mutex);
  local_->options = std::move(options);
}

void LocalTrackPublication::mark_subscribed() const {
  {
    std::lock_guard lock(local_->mutex);
    local_->subscribed = true;
  }
  // The flag has to be set before the wake-up, because a woken waiter goes by the flag and would
  // otherwise go back to waiting.
  local_->first_subscriber.notify_waiters();
}

boost::asio::awaitable<bool> LocalTrackPublication::wait_for_subscriber(zorv_rt::Deadline deadline) const {
  for (;;) {
    // Taken before the flag is read. In the other order, a mark_subscribed between the two would
    // notify before this waiter existed, and the wait could run to its deadline.
    auto told = local_->first_subscriber.notified();
    {
      std::lock_guard lock(local_->mutex);
      if (local_->subscribed) co_return true;
    }
    auto ready = co_await zorv_rt::select(told, deadline);
    // Index 1 is the deadline. The flag gets a last look, since it may have been set just as time
    // ran out; any other wake-up goes round the loop and checks again.
    if (ready.index() == 1) {
      std::lock_guard lock(local_->mutex);
      co_return local_->subscribed;
    }
  }
}

void LocalTrackPublication::mute() const {
  if (auto t = track()) (void)t->to_track().set_muted(true);
}

void LocalTrackPublication::unmute() const {
  if (auto t = track()) (void)t->to_track().set_muted(false);
}

// RemoteTrackPublication

std::optional<track::RemoteTrack> RemoteTrackPublication::track() const {
  auto t = read(*inner_, &PublicationRecord::track);
  return t ? t->as_remote() : std::nullopt;
}

bool RemoteTrackPublication::is_subscribed() const { return read(*inner_, &PublicationRecord::track).has_value(); }

bool RemoteTrackPublication::is_enabled() const {
  auto t = track();
  return t && t->inner()->rtc_track && t->inner()->rtc_track->enabled();
}

void RemoteTrackPublication::set_enabled(bool enabled) const {
  auto t = track();
  // Without a track, or with the value already in place, nothing happens and no handler is called.
  if (!t || is_enabled() == enabled) return;
  if (enabled) {
    t->inner()->enable();
  } else {
    t->inner()->disable();
  }
  remote_->handlers.enabled_status_changed.call(*this, enabled);
}

void RemoteTrackPublication::set_video_quality(VideoQuality quality) const {
  if (!is_simulcasted()) {
    zorv_rt::logger("livekit::room::publication::remote")
        ->warn("Cannot set video quality for a track that is not simulcasted");
    return;
  }
  remote_->handlers.video_quality_changed.call(*this, quality);
}

void RemoteTrackPublication::set_video_dimensions(uint32_t width, uint32_t height) const {
  if (!is_subscribed()) return;
  if (dimension() != std::pair{width, height}) {
    // The new size goes through update_info as a whole record, so the stored proto and the
    // separate width and height stay in step.
    auto info = proto_info();
    info.width = width;
    info.height = height;
    (void)update_info(std::move(info));
  }
  // Called even when the stored size already matched.
  remote_->handlers.video_dimensions_changed.call(*this, width, height);
}

std::expected<void, std::string> RemoteTrackPublication::update_info(lp::TrackInfo info) const {
  auto kind = checked_kind(info);
  if (!kind) return std::unexpected(kind.error());
  {
    std::unique_lock lock(inner_->info_mutex);
    apply_record(inner_->info, info, *kind);
  }
  bool was_muted;
  {
    std::unique_lock lock(inner_->info_mutex);
    // Swapping under the lock yields the old flag in the same step, so of two concurrent updates
    // that both mute, only one sees the change and fires.
    was_muted = std::exchange(inner_->info.muted, info.muted);
  }
  if (was_muted != info.muted) {
    auto& slot = info.muted ? inner_->handlers->muted : inner_->handlers->unmuted;
    // Called with info_mutex released: a handler that reads this publication takes that mutex
    // itself and would deadlock.
    slot.call(TrackPublication(*this));
  }
  return {};
}

SubscriptionStatus RemoteTrackPublication::subscription_status() const {
  {
    std::shared_lock lock(remote_->subscription_mutex);
    // Not wanting the subscription wins, even while a track is still held. Otherwise a held track
    // means Subscribed, and none means Desired.
    if (!remote_->subscription_wanted) return SubscriptionStatus::Unsubscribed;
  }
  return is_subscribed() ? SubscriptionStatus::Subscribed : SubscriptionStatus::Desired;
}

bool RemoteTrackPublication::is_allowed() const {
  std::shared_lock lock(remote_->subscription_mutex);
  return remote_->subscription_allowed;
}

void RemoteTrackPublication::set_track(std::optional<track::RemoteTrack> track) const {
  // Both values are noted before anything changes, to be compared with the outcome at the end.
  const auto old_status = subscription_status();
  const bool old_allowed = is_allowed();
  // Fires while the old track is still in the record, so is_subscribed() still answers true inside
  // this handler.
  if (auto old = this->track()) remote_->handlers.unsubscribed.call(*this, *old);
  std::optional<track::Track> given;
  if (track) given = track->to_track();
  TrackPublication::set_track(inner_, TrackPublication(*this), std::move(given));
  if (track) remote_->handlers.subscribed.call(*this, *track);
  // With the subscription wanted, a first track gives Desired to Subscribed and fires. Swapping
  // one track for another fires unsubscribed and subscribed but not this, as the status is
  // Subscribed before and after.
  if (const auto status = subscription_status(); status != old_status)
    remote_->handlers.subscription_status_changed.call(*this, old_status, status);
  if (const bool allowed = is_allowed(); allowed != old_allowed) {
    auto status_of = [](bool a) { return a ? PermissionStatus::Allowed : PermissionStatus::NotAllowed; };
    remote_->handlers.permission_status_changed.call(*this, status_of(old_allowed), status_of(allowed));
  }
}

}  // namespace livekit::room::publication
