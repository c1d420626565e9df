#pragma once
// Participants: the local participant (this program; one per room) and every remote one. Both
// share ParticipantInner: the record kept in step with the server, the publications, the
// encryption status and the handler slots the room fills.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/livekit_protocol.h"
#include "room/options/room_error.h"
#include "room/publication/track_publication.h"
#include "room/track/handler_slot.h"
#include "rtc_engine/rtc_engine.h"
#include "zorv_rt/runtime.h"

namespace livekit_ffi {
class PeerConnectionFactory;
}

namespace livekit::room::participant {

using publication::LocalTrackPublication;
using publication::RemoteTrackPublication;
using publication::TrackPublication;
using track::TrackSid;

struct ParticipantIdentity {
  std::string value;
  std::string debug() const { return "ParticipantIdentity(\"" + value + "\")"; }
  bool operator==(const ParticipantIdentity&) const = default;
  auto operator<=>(const ParticipantIdentity&) const = default;
};

// The server's id of a participant; always begins with "PA_".
struct ParticipantSid {
  std::string value;
  static bool valid(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == "PA_"; }
  std::string debug() const { return "ParticipantSid(\"" + value + "\")"; }
  bool operator==(const ParticipantSid&) const = default;
};

enum class ParticipantState : uint8_t { Joining = 0, Joined = 1, Active = 2, Disconnected = 3 };
enum class ParticipantKind : uint8_t { Standard = 0, Ingress = 1, Egress = 2, Sip = 3, Agent = 4, Connector = 5, Bridge = 6 };
enum class ConnectionQuality : uint8_t { Excellent = 0, Good = 1, Poor = 2, Lost = 3 };
using DisconnectReason = rtc_engine::DisconnectReason;
using EncryptionType = rtc_engine::EncryptionType;

ParticipantState participant_state_from_proto(int32_t v);
ParticipantKind participant_kind_from_proto(int32_t v);
// Protocol quality numbers: 0 poor, 1 good, 2 excellent, 3 lost; others Poor.
ConnectionQuality connection_quality_from_proto(int32_t v);
DisconnectReason disconnect_reason_from_proto(int32_t v);
std::vector<uint8_t> kind_details_from_proto(const std::vector<livekit_protocol::ParticipantInfo::KindDetail>& v);
std::vector<uint8_t> capabilities_from_proto(const std::vector<livekit_protocol::ClientCapability>& v);

struct ParticipantRecord {
  ParticipantSid sid;
  ParticipantIdentity identity;
  std::string name;
  std::string metadata;
  std::vector<uint8_t> kind_details;
  std::vector<uint8_t> capabilities;
  std::optional<livekit_protocol::ParticipantPermission> permission;
  std::map<std::string, std::string> attributes;
  int64_t joined_at_ms = 0;
  float audio_level = 0.0f;
  int32_t client_protocol = 0;
  bool speaking = false;
  ParticipantState state = ParticipantState::Joining;
  ConnectionQuality connection_quality = ConnectionQuality::Excellent;
  ParticipantKind kind = ParticipantKind::Standard;
  DisconnectReason disconnect_reason = DisconnectReason::UnknownReason;
};

class Participant;
class LocalParticipant;
class RemoteParticipant;

struct ParticipantHandlers {
  HandlerSlot<Participant, TrackPublication> track_muted;
  HandlerSlot<Participant, TrackPublication> track_unmuted;
  HandlerSlot<Participant, std::string, std::string> metadata_changed;
  HandlerSlot<Participant, std::map<std::string, std::string>> attributes_changed;
  HandlerSlot<Participant, std::string, std::string> name_changed;
  HandlerSlot<Participant, bool> encryption_status_changed;
  HandlerSlot<Participant, std::optional<livekit_protocol::ParticipantPermission>> permission_changed;
};

struct ParticipantInner {
  std::shared_ptr<rtc_engine::RtcEngine> engine;  // empty only in tests without a server
  std::shared_ptr<ParticipantHandlers> handlers = std::make_shared<ParticipantHandlers>();
  mutable std::shared_mutex info_mutex;
  ParticipantRecord info;
  mutable std::shared_mutex publications_mutex;
  std::unordered_map<TrackSid, TrackPublication> publications;
  mutable std::shared_mutex encrypted_mutex;
  bool encrypted = false;
  mutable std::shared_mutex data_encryption_mutex;
  uint8_t data_encryption = 2;  // 0 no, 1 yes, 2 unset
  // Where requests to the server run; the creator's runtime.
  std::optional<zorv_rt::Handle> runtime;

  struct Create {
    std::shared_ptr<rtc_engine::RtcEngine> engine;
    ParticipantSid sid;
    ParticipantIdentity identity;
    std::string name;
    ParticipantState state = ParticipantState::Joining;
    std::string metadata;
    std::map<std::string, std::string> attributes;
    ParticipantKind kind = ParticipantKind::Standard;
    std::vector<uint8_t> kind_details;
    int64_t joined_at_ms = 0;
    std::optional<livekit_protocol::ParticipantPermission> permission;
    int32_t client_protocol = 0;
    std::vector<uint8_t> capabilities;
    std::optional<zorv_rt::Handle> runtime;  // none: the current one, when there is one
  };
  static std::shared_ptr<ParticipantInner> create(Create c);
};

// Attribute changes between two maps: new or changed keys with their new value, removed keys
// with "".
std::map<std::string, std::string> attribute_changes(const std::map<std::string, std::string>& old_map,
                                                     const std::map<std::string, std::string>& new_map);

// Dynacast log texts: "Low=true", and "vp8:[Low=true, High=false]".
std::vector<std::string> format_subscribed_qualities(const std::vector<livekit_protocol::SubscribedQuality>& qualities);
std::vector<std::string> format_subscribed_codecs(const std::vector<livekit_protocol::SubscribedCodec>& codecs);

struct ParticipantTrackPermission {
  ParticipantIdentity participant_identity;
  std::vector<TrackSid> allowed_track_sids;
  bool all_tracks = false;
};

struct LocalParticipantState {
  HandlerSlot<LocalParticipant, LocalTrackPublication> local_track_published;
  HandlerSlot<LocalParticipant, LocalTrackPublication> local_track_unpublished;
  std::mutex permissions_mutex;
  std::vector<ParticipantTrackPermission> track_permissions;
  std::mutex all_allowed_mutex;
  bool all_participants_allowed = true;
  EncryptionType encryption_type = EncryptionType::None;
  // Where sender capabilities and packet trailer handlers come from: the room's factory.
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory;
};

class LocalParticipant {
 public:
  LocalParticipant(std::shared_ptr<ParticipantInner> inner, std::shared_ptr<LocalParticipantState> local)
      : inner_(std::move(inner)), local_(std::move(local)) {}
  const std::shared_ptr<ParticipantInner>& inner() const { return inner_; }
  const std::shared_ptr<LocalParticipantState>& local() const { return local_; }

  std::unordered_map<TrackSid, LocalTrackPublication> track_publications() const;
  std::optional<LocalTrackPublication> get_track_publication(const TrackSid& sid) const;
  boost::asio::awaitable<void> send_subscription_permission() const;

  // Asks the server to take the track, adds its sender to the publisher connection with the
  // encodings of the options, and returns the publication added to this participant.
  boost::asio::awaitable<std::expected<LocalTrackPublication, RoomError>> publish_track(track::LocalTrack track,
                                                                                      TrackPublishOptions options) const;
  // Removes the track's sender and publication; `stop_on_unpublish` also ends its media track.
  boost::asio::awaitable<std::expected<LocalTrackPublication, RoomError>> unpublish_track(TrackSid sid,
                                                                                        bool stop_on_unpublish = false) const;

  ParticipantSid sid() const;
  ParticipantIdentity identity() const;

 private:
  std::shared_ptr<ParticipantInner> inner_;
  std::shared_ptr<LocalParticipantState> local_;
};

struct RemoteParticipantHandlers {
  HandlerSlot<RemoteParticipant, RemoteTrackPublication> track_published;
  HandlerSlot<RemoteParticipant, RemoteTrackPublication> track_unpublished;
  HandlerSlot<RemoteParticipant, RemoteTrackPublication, track::RemoteTrack> track_subscribed;
  HandlerSlot<RemoteParticipant, RemoteTrackPublication, track::RemoteTrack> track_unsubscribed;
  HandlerSlot<RemoteParticipant, TrackSid, std::string> track_subscription_failed;
};

struct RemoteParticipantState {
  explicit RemoteParticipantState(bool auto_subscribe) : auto_subscribe(auto_subscribe) {}
  std::shared_ptr<RemoteParticipantHandlers> handlers = std::make_shared<RemoteParticipantHandlers>();
  const bool auto_subscribe;
};

class RemoteParticipant {
 public:
  RemoteParticipant(std::shared_ptr<ParticipantInner> inner, std::shared_ptr<RemoteParticipantState> remote)
      : inner_(std::move(inner)), remote_(std::move(remote)) {}
  const std::shared_ptr<ParticipantInner>& inner() const { return inner_; }
  const std::shared_ptr<RemoteParticipantState>& remote() const { return remote_; }

  void update_info(livekit_protocol::ParticipantInfo info) const;
  void add_publication(const RemoteTrackPublication& publication) const;
  void unpublish_track(const TrackSid& sid) const;
  std::optional<RemoteTrackPublication> get_track_publication(const TrackSid& sid) const;
  std::unordered_map<TrackSid, RemoteTrackPublication> track_publications() const;
  // The media of a publication arrived; waits a while for the publication to be listed.
  boost::asio::awaitable<void> add_subscribed_media_track(TrackSid sid,
                                                          std::shared_ptr<livekit_ffi::MediaStreamTrack> media,
                                                          std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) const;
  // Whether the participant's data packets arrive encrypted.
  void update_data_encryption(bool encrypted) const;

  ParticipantSid sid() const;
  ParticipantIdentity identity() const;

 private:
  std::shared_ptr<ParticipantInner> inner_;
  std::shared_ptr<RemoteParticipantState> remote_;
};

// The UpdateTrackSettings request of a new wanted quality; a paused subscription stays paused.
livekit_protocol::SignalRequest quality_settings_request(const RemoteTrackPublication& publication,
                                                         livekit_protocol::VideoQuality quality);

class Participant {
 public:
  using Value = std::variant<LocalParticipant, RemoteParticipant>;
  Participant(LocalParticipant p) : value_(std::move(p)) {}   // NOLINT
  Participant(RemoteParticipant p) : value_(std::move(p)) {}  // NOLINT
  const Value& value() const { return value_; }
  const std::shared_ptr<ParticipantInner>& inner() const;
  bool is_local() const { return value_.index() == 0; }

  ParticipantSid sid() const;
  ParticipantIdentity identity() const;
  ParticipantState state() const;
  ParticipantRecord record() const;
  bool is_encrypted() const;
  void set_speaking(bool speaking) const;
  void set_audio_level(float level) const;
  void set_connection_quality(ConnectionQuality quality) const;

  // Applies the server's record; an invalid sid is refused and nothing changes.
  static std::expected<void, std::string> update_info(const std::shared_ptr<ParticipantInner>& inner,
                                                      const Participant& participant,
                                                      livekit_protocol::ParticipantInfo info);
  static void add_publication(const std::shared_ptr<ParticipantInner>& inner, const Participant& participant,
                              const TrackPublication& publication);
  static std::optional<TrackPublication> remove_publication(const std::shared_ptr<ParticipantInner>& inner,
                                                            const Participant& participant, const TrackSid& sid);
  static bool update_encryption_status(const std::shared_ptr<ParticipantInner>& inner, const Participant& participant);
  static boost::asio::awaitable<void> send_mute(TrackPublication publication,
                                                std::shared_ptr<rtc_engine::RtcEngine> engine);
  static boost::asio::awaitable<void> send_unmute(TrackPublication publication,
                                                  std::shared_ptr<rtc_engine::RtcEngine> engine);

 private:
  Value value_;
};

// A participant that handlers of its own publications hold without keeping it alive (the
// publications are held by the participant: a strong handle there would be a cycle).
class WeakParticipant {
 public:
  explicit WeakParticipant(const Participant& p);
  std::optional<Participant> lock() const;

 private:
  std::weak_ptr<ParticipantInner> inner_;
  std::weak_ptr<LocalParticipantState> local_;
  std::weak_ptr<RemoteParticipantState> remote_;
};

}  // namespace livekit::room::participant
