#pragma once
// Publications: a track as the room knows it from the server. A local publication exists for
// each track this program published; a remote one for each track a remote participant
// published, holding the remote track only while this client is subscribed to it.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "protocol/livekit_protocol.h"
#include "room/options/publish_options.h"
#include "room/track/handler_slot.h"
#include "room/track/track.h"
#include "zorv_rt/async_mutex.h"
#include "zorv_rt/notify.h"
#include "zorv_rt/time.h"

namespace livekit::room::publication {

using track::TrackSid;
using VideoQuality = livekit_protocol::VideoQuality;
std::string_view enum_name(VideoQuality quality);  // Low, Medium, High, Off; High outside

class TrackPublication;
class RemoteTrackPublication;

struct PublicationHandlers {
  HandlerSlot<TrackPublication> muted;
  HandlerSlot<TrackPublication> unmuted;
};

struct PublicationRecord {
  livekit_protocol::TrackInfo proto;
  std::optional<track::Track> track;
  std::string name;
  TrackSid sid;
  std::string mime_type;
  std::vector<livekit_protocol::AudioTrackFeature> audio_features;
  std::vector<uint8_t> packet_trailer_features;
  uint32_t width = 0;
  uint32_t height = 0;
  track::TrackKind kind = track::TrackKind::Audio;
  bool simulcasted = false;
  bool muted = false;
  uint8_t encryption_type = 0;  // 0 none, 1 AES-GCM, 2 custom
  track::TrackSource source = track::TrackSource::Unknown;
};

struct TrackPublicationInner {
  std::shared_ptr<PublicationHandlers> handlers = std::make_shared<PublicationHandlers>();
  mutable std::shared_mutex info_mutex;
  PublicationRecord info;
};

enum class SubscriptionStatus : uint8_t { Desired = 0, Subscribed = 1, Unsubscribed = 2 };
enum class PermissionStatus : uint8_t { Allowed = 0, NotAllowed = 1 };

struct RemotePublicationHandlers {
  HandlerSlot<RemoteTrackPublication, track::RemoteTrack> subscribed;
  HandlerSlot<RemoteTrackPublication, track::RemoteTrack> unsubscribed;
  HandlerSlot<RemoteTrackPublication, SubscriptionStatus, SubscriptionStatus> subscription_status_changed;
  HandlerSlot<RemoteTrackPublication, PermissionStatus, PermissionStatus> permission_status_changed;
  HandlerSlot<RemoteTrackPublication, bool> subscription_update_needed;
  HandlerSlot<RemoteTrackPublication, bool> enabled_status_changed;
  HandlerSlot<RemoteTrackPublication, uint32_t, uint32_t> video_dimensions_changed;
  HandlerSlot<RemoteTrackPublication, VideoQuality> video_quality_changed;
};

struct RemotePublicationState {
  explicit RemotePublicationState(bool auto_subscribe) : subscription_wanted(auto_subscribe) {}
  RemotePublicationHandlers handlers;
  // Held while a settings request reads the publication and goes out, so that the last request
  // the server gets says how the publication is now.
  zorv_rt::AsyncMutex settings_order;
  mutable std::shared_mutex subscription_mutex;
  bool subscription_wanted;
  bool subscription_allowed = true;
};

// The shared accessors of both kinds.
class PublicationHandle {
 public:
  const std::shared_ptr<TrackPublicationInner>& inner() const { return inner_; }
  TrackSid sid() const;
  std::string name() const;
  track::TrackKind kind() const;
  track::TrackSource source() const;
  bool is_simulcasted() const;
  bool is_muted() const;
  std::pair<uint32_t, uint32_t> dimension() const;
  livekit_protocol::TrackInfo proto_info() const;
  bool is_encrypted() const;
  std::string mime_type() const;
  std::vector<uint8_t> packet_trailer_features() const;

 protected:
  explicit PublicationHandle(std::shared_ptr<TrackPublicationInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<TrackPublicationInner> inner_;
};

struct LocalPublicationState {
  std::mutex mutex;
  TrackPublishOptions options;
  bool subscribed = false;  // guarded by mutex: the server said someone receives the track
  zorv_rt::Notify first_subscriber;
};

class LocalTrackPublication : public PublicationHandle {
 public:
  LocalTrackPublication(std::shared_ptr<TrackPublicationInner> inner)  // NOLINT
      : PublicationHandle(std::move(inner)), local_(std::make_shared<LocalPublicationState>()) {}
  std::optional<track::LocalTrack> track() const;
  TrackPublishOptions publish_options() const;
  void set_publish_options(TrackPublishOptions options) const;
  void mute() const;
  void unmute() const;
  // The server said the track reached its first subscriber (the room's LocalTrackSubscribed).
  void mark_subscribed() const;
  // Whether the track has reached a subscriber, waiting for that at most until `deadline`.
  boost::asio::awaitable<bool> wait_for_subscriber(zorv_rt::Deadline deadline) const;
  const std::shared_ptr<LocalPublicationState>& local() const { return local_; }
  LocalTrackPublication(std::shared_ptr<TrackPublicationInner> inner, std::shared_ptr<LocalPublicationState> local)
      : PublicationHandle(std::move(inner)), local_(std::move(local)) {}

 private:
  std::shared_ptr<LocalPublicationState> local_;
};

class RemoteTrackPublication : public PublicationHandle {
 public:
  RemoteTrackPublication(std::shared_ptr<TrackPublicationInner> inner, std::shared_ptr<RemotePublicationState> remote)
      : PublicationHandle(std::move(inner)), remote_(std::move(remote)) {}
  const std::shared_ptr<RemotePublicationState>& remote() const { return remote_; }
  std::optional<track::RemoteTrack> track() const;
  bool is_subscribed() const;
  SubscriptionStatus subscription_status() const;
  bool is_allowed() const;
  bool is_enabled() const;
  void set_enabled(bool enabled) const;
  void set_video_quality(VideoQuality quality) const;
  void set_video_dimensions(uint32_t width, uint32_t height) const;
  // Takes a newer record of the server; fires muted/unmuted when that flag changed.
  std::expected<void, std::string> update_info(livekit_protocol::TrackInfo info) const;
  // Gives the track (subscription) or takes it away, firing unsubscribed and subscribed.
  void set_track(std::optional<track::RemoteTrack> track) const;

 private:
  std::shared_ptr<RemotePublicationState> remote_;
};

class TrackPublication {
 public:
  using Value = std::variant<LocalTrackPublication, RemoteTrackPublication>;
  TrackPublication(LocalTrackPublication p) : value_(std::move(p)) {}   // NOLINT
  TrackPublication(RemoteTrackPublication p) : value_(std::move(p)) {}  // NOLINT

  // A new shared state from the server's record; data tracks and sids without "TR_" are refused.
  static std::expected<std::shared_ptr<TrackPublicationInner>, std::string> create(
      livekit_protocol::TrackInfo info, std::optional<track::Track> track);
  // Gives the publication its track or takes it away; registers the mute forwarders.
  static void set_track(const std::shared_ptr<TrackPublicationInner>& inner, const TrackPublication& handle,
                        std::optional<track::Track> track);

  const Value& value() const { return value_; }
  const std::shared_ptr<TrackPublicationInner>& inner() const;
  bool is_local() const { return value_.index() == 0; }
  const LocalTrackPublication* as_local() const { return std::get_if<LocalTrackPublication>(&value_); }
  const RemoteTrackPublication* as_remote() const { return std::get_if<RemoteTrackPublication>(&value_); }

  TrackSid sid() const;
  std::string name() const;
  track::TrackKind kind() const;
  track::TrackSource source() const;
  bool is_simulcasted() const;
  bool is_muted() const;
  std::pair<uint32_t, uint32_t> dimension() const;
  livekit_protocol::TrackInfo proto_info() const;
  bool is_encrypted() const;
  std::optional<track::Track> track() const;

 private:
  Value value_;
};

}  // namespace livekit::room::publication
