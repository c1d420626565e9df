/*
 * Defines the records that set up and steer a session: SDP and ICE exchange, participant and track
 * changes, region choices, leaving, and answers to requests. Several of them are also payloads of
 * SignalRequest, so a change to one such as TrickleRequest affects what the client sends as well
 * as what RequestResponse can carry. Nested records that may be absent are optional, while lists
 * express absence by being empty.
 */
#pragma once
// Session descriptions, ICE candidates, participant and track news, leave and request
// verdicts.
#include "protocol/room.h"

namespace livekit_protocol {

enum class SignalTarget : std::int32_t { Publisher = 0, Subscriber = 1 };
std::string_view enum_name(SignalTarget v);

struct SessionDescription {
  std::string type{};  // "offer", "pranswer", "answer" or "rollback"
  std::string sdp{};   // the text form hides ICE passwords
  std::uint32_t id = 0;
  std::map<std::string, std::string> mid_to_track_id{};
  ZORV_PROTO_RECORD(SessionDescription);
};

// One target is stored per candidate, and it defaults to Publisher; a candidate for the other
// connection must set Subscriber explicitly.
struct TrickleRequest {
  std::string candidate_init{};  // JSON: candidate, sdpMid, sdpMLineIndex
  SignalTarget target{};
  bool final = false;
  ZORV_PROTO_RECORD(TrickleRequest);
};

struct ParticipantUpdate {
  std::vector<ParticipantInfo> participants{};
  ZORV_PROTO_RECORD(ParticipantUpdate);
};

struct TrackPublishedResponse {
  std::string cid{};
  // Empty when the response carries no track record, so check it before reading; cid is there
  // either way.
  std::optional<TrackInfo> track{};
  ZORV_PROTO_RECORD(TrackPublishedResponse);
};

struct TrackUnpublishedResponse {
  std::string track_sid{};
  ZORV_PROTO_RECORD(TrackUnpublishedResponse);
};

struct TrackSubscribed {
  std::string track_sid{};
  ZORV_PROTO_RECORD(TrackSubscribed);
};

struct MuteTrackRequest {
  std::string sid{};
  bool muted = false;
  ZORV_PROTO_RECORD(MuteTrackRequest);
};

struct RegionInfo {
  std::string region{};
  std::string url{};
  std::int64_t distance = 0;
  ZORV_PROTO_RECORD(RegionInfo);
};

struct RegionSettings {
  std::vector<RegionInfo> regions{};
  ZORV_PROTO_RECORD(RegionSettings);
};

// Two members speak about coming back: the can_reconnect flag and the finer action. They are
// stored independently, so code that fills in one must set the other to agree. A default record
// says false and Disconnect, which is consistent.
struct LeaveRequest {
  enum class Action : std::int32_t { Disconnect = 0, Resume = 1, Reconnect = 2 };
  bool can_reconnect = false;
  DisconnectReason reason{};
  Action action{};
  std::optional<RegionSettings> regions{};
  ZORV_PROTO_RECORD(LeaveRequest);
};
std::string_view enum_name(LeaveRequest::Action v);

struct RoomUpdate {
  std::optional<livekit_protocol::Room> room{};
  ZORV_PROTO_RECORD(RoomUpdate);
};

struct RequestResponse {
  enum class Reason : std::int32_t {
    Ok = 0,
    NotFound = 1,
    NotAllowed = 2,
    LimitExceeded = 3,
    Queued = 4,
    UnsupportedType = 5,
    UnclassifiedError = 6,
    InvalidHandle = 7,
    InvalidName = 8,
    DuplicateHandle = 9,
    DuplicateName = 10,
    InvalidRequest = 11,
  };
  using Trickle = Member<4, TrickleRequest>;
  using AddTrack = Member<5, AddTrackRequest>;
  using Mute = Member<6, MuteTrackRequest>;
  using UpdateMetadata = Member<7, UpdateParticipantMetadata>;
  using UpdateAudioTrack = Member<8, UpdateLocalAudioTrack>;
  using UpdateVideoTrack = Member<9, UpdateLocalVideoTrack>;
  using PublishDataTrack = Member<10, PublishDataTrackRequest>;
  using UnpublishDataTrack = Member<11, UnpublishDataTrackRequest>;
  using Request = std::variant<Trickle, AddTrack, Mute, UpdateMetadata, UpdateAudioTrack, UpdateVideoTrack,
                               PublishDataTrack, UnpublishDataTrack>;

  std::uint32_t request_id = 0;
  // Starts as Ok, so a failure must be set explicitly or the response reads as success.
  Reason reason{};
  std::string message{};
  // A variant on its own always holds an alternative and would start as Trickle; the optional adds
  // the state "no request attached". The field number is the variant index plus 4:
  // UnpublishDataTrack has index 7 and number 11.
  std::optional<Request> request{};
  ZORV_PROTO_RECORD(RequestResponse);
};
std::string_view enum_name(RequestResponse::Reason v);

struct MediaSectionsRequirement {
  std::uint32_t num_audios = 0;
  std::uint32_t num_videos = 0;
  ZORV_PROTO_RECORD(MediaSectionsRequirement);
};

}  // namespace livekit_protocol
