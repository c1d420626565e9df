/*
 * Defines the payloads a client can send and wraps them in SignalRequest, which holds at most one
 * at a time. To send, a caller builds a payload, stores it in message as the matching Member type
 * and passes the request to encode_signal_request(). The Member type matters because several
 * messages share a payload: Offer and Answer both hold a SessionDescription and differ only in
 * their number.
 */
#pragma once
// SignalRequest: everything the client asks of the server on the signaling connection, one
// member per message. encode_signal_request() writes it as one binary WebSocket message.
#include "protocol/session.h"

namespace livekit_protocol {

// The single subscribe flag covers both track_sids and participant_tracks, so subscribing to some
// tracks while dropping others takes two messages. The default is false, which means unsubscribe.
struct UpdateSubscription {
  std::vector<std::string> track_sids{};
  bool subscribe = false;
  std::vector<ParticipantTracks> participant_tracks{};
  ZORV_PROTO_RECORD(UpdateSubscription);
};

// One set of values applies to all the listed tracks; tracks that need different sizes or rates
// need separate messages. A zero width, height or fps cannot be told from one never set.
struct UpdateTrackSettings {
  std::vector<std::string> track_sids{};
  bool disabled = false;
  VideoQuality quality{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t priority = 0;
  ZORV_PROTO_RECORD(UpdateTrackSettings);
};

struct UpdateVideoLayers {
  std::string track_sid{};
  std::vector<VideoLayer> layers{};
  ZORV_PROTO_RECORD(UpdateVideoLayers);
};

// The participant can be given by sid or by identity, in separate strings that are both empty by
// default.
struct TrackPermission {
  std::string participant_sid{};
  bool all_tracks = false;
  std::vector<std::string> track_sids{};
  std::string participant_identity{};
  ZORV_PROTO_RECORD(TrackPermission);
};

struct SubscriptionPermission {
  bool all_participants = false;
  std::vector<TrackPermission> track_permissions{};
  ZORV_PROTO_RECORD(SubscriptionPermission);
};

struct DataChannelInfo {
  std::string label{};
  std::uint32_t id = 0;
  SignalTarget target{};
  ZORV_PROTO_RECORD(DataChannelInfo);
};

// Holds one last sequence number per publisher, so a receiver of data from three publishers needs
// three entries.
struct DataChannelReceiveState {
  std::string publisher_sid{};
  std::uint32_t last_seq = 0;
  ZORV_PROTO_RECORD(DataChannelReceiveState);
};

// A snapshot of the client's side of a session, reusing the records of the ordinary messages. The
// four optional members may be missing, while an empty list simply reports nothing of that sort.
struct SyncState {
  std::optional<SessionDescription> answer{};
  std::optional<UpdateSubscription> subscription{};
  std::vector<TrackPublishedResponse> publish_tracks{};
  std::vector<DataChannelInfo> data_channels{};
  std::optional<SessionDescription> offer{};
  std::vector<std::string> track_sids_disabled{};
  std::vector<DataChannelReceiveState> datachannel_receive_states{};
  std::vector<PublishDataTrackResponse> publish_data_tracks{};
  std::optional<UpdateDataSubscription> data_subscription{};
  ZORV_PROTO_RECORD(SyncState);
};

struct SimulateScenario {
  using SpeakerUpdate = Member<1, std::int32_t>;
  using NodeFailure = Member<2, bool>;
  using Migration = Member<3, bool>;
  using ServerLeave = Member<4, bool>;
  using SwitchCandidateProtocol = Member<5, std::int32_t>;
  using SubscriberBandwidth = Member<6, std::int64_t>;
  using DisconnectSignalOnResume = Member<7, bool>;
  using DisconnectSignalOnResumeNoMessages = Member<8, bool>;
  using LeaveRequestFullReconnect = Member<9, bool>;
  using Scenario = std::variant<SpeakerUpdate, NodeFailure, Migration, ServerLeave, SwitchCandidateProtocol,
                                SubscriberBandwidth, DisconnectSignalOnResume, DisconnectSignalOnResumeNoMessages,
                                LeaveRequestFullReconnect>;
  // Six of the nine scenarios hold a bool, so the Member type, not the value, says which was
  // chosen. NodeFailure holding false is still a chosen scenario; only an empty optional means
  // none.
  std::optional<Scenario> scenario{};
  ZORV_PROTO_RECORD(SimulateScenario);
};

// Sent as SignalRequest::PingReq. Inside SignalRequest the plain name Ping means the older-style
// member 14, a bare integer, which is why PingReq spells out the namespace to reach this record.
struct Ping {
  std::int64_t timestamp = 0;  // ms since the Unix epoch when the ping was made
  std::int64_t rtt = 0;        // ms the last answered ping took
  ZORV_PROTO_RECORD(Ping);
};

struct SignalRequest {
  using Offer = Member<1, SessionDescription>;
  using Answer = Member<2, SessionDescription>;
  using Trickle = Member<3, TrickleRequest>;
  using AddTrack = Member<4, AddTrackRequest>;
  using Mute = Member<5, MuteTrackRequest>;
  using Subscription = Member<6, UpdateSubscription>;
  using TrackSetting = Member<7, UpdateTrackSettings>;
  using Leave = Member<8, LeaveRequest>;
  using UpdateLayers = Member<10, UpdateVideoLayers>;
  using SubscriptionPermission = Member<11, livekit_protocol::SubscriptionPermission>;
  using SyncState = Member<12, livekit_protocol::SyncState>;
  using Simulate = Member<13, SimulateScenario>;
  using Ping = Member<14, std::int64_t>;
  using UpdateMetadata = Member<15, UpdateParticipantMetadata>;
  using PingReq = Member<16, livekit_protocol::Ping>;
  using UpdateAudioTrack = Member<17, UpdateLocalAudioTrack>;
  using UpdateVideoTrack = Member<18, UpdateLocalVideoTrack>;
  using PublishDataTrack = Member<19, PublishDataTrackRequest>;
  using UnpublishDataTrack = Member<20, UnpublishDataTrackRequest>;
  using UpdateDataSubscription = Member<21, livekit_protocol::UpdateDataSubscription>;
  using StoreDataBlob = Member<22, StoreDataBlobRequest>;
  using GetDataBlob = Member<23, GetDataBlobRequest>;
  // The variant index is the member's position, which the signal client classifies by.
  using Message = std::variant<Offer, Answer, Trickle, AddTrack, Mute, Subscription, TrackSetting, Leave, UpdateLayers,
                               SubscriptionPermission, SyncState, Simulate, Ping, UpdateMetadata, PingReq,
                               UpdateAudioTrack, UpdateVideoTrack, PublishDataTrack, UnpublishDataTrack,
                               UpdateDataSubscription, StoreDataBlob, GetDataBlob>;
  // Index and field number are different things. Offer to Leave have indexes 0 to 7 and numbers 1
  // to 8; number 9 is skipped, so UpdateLayers has index 8 but number 10, and GetDataBlob index 21
  // but number 23. Reordering the variant leaves the numbers alone but changes the indexes, and
  // with them the classification and the pairing with the name list.
  std::optional<Message> message{};
  ZORV_PROTO_RECORD(SignalRequest);
};

// The bytes of one WebSocket message; empty when no member is held. Cannot fail.
Bytes encode_signal_request(const SignalRequest& request);

}  // namespace livekit_protocol
