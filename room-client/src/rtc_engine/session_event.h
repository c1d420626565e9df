/*
 * Defines the message type that a session's producers push through an unbounded queue toward the
 * engine. Plain structs in the events namespace hold the payloads, and SessionEvent wraps one of
 * them at a time in a variant, with aliases so that a producer can write SessionEvent::Close or
 * SessionEvent::RemoteDataTrackInput. Producers move the event into the queue, through
 * RtcSession::Impl::emit or a sender they hold themselves, and a consumer chooses its handling by
 * the alternative held. The structs have no methods or locks, so whoever fills one in is
 * responsible for its fields agreeing.
 */
#pragma once
// What the session learns from the signal stream, the peer connections and incoming data
// packets, handed to the engine. The engine forwards every event but Close to the room
// unchanged (the engine's events reuse these structs), and handles Close itself.
#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "livekit_ffi/media_stream.h"
#include "livekit_ffi/rtp_objects.h"
#include "protocol/livekit_protocol.h"
#include "rtc_engine/engine_error.h"

namespace livekit::rtc_engine {

// A chat message as the room shows it.
struct ChatMessage {
  std::string id;
  std::string message;
  int64_t timestamp = 0;
  // Empty means no value was given, which is not the same as a default: deleted can be unset,
  // false or true, and code that tests only the optional would take a stored false for a yes.
  std::optional<int64_t> edit_timestamp;
  std::optional<bool> deleted;
  std::optional<bool> generated;
};

struct TranscriptionSegment {
  std::string id;
  std::string text;
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  bool final = false;
  std::string language;
};

namespace events {

struct ParticipantUpdate {
  std::vector<livekit_protocol::ParticipantInfo> updates;
};
struct Data {
  // Both sender fields are optional and independent, so a consumer has to test each before reading
  // it.
  std::optional<std::string> participant_sid;
  std::optional<std::string> participant_identity;
  std::vector<uint8_t> payload;
  std::optional<std::string> topic;
  DataPacketKind kind = DataPacketKind::Reliable;
  EncryptionType encryption_type = EncryptionType::None;
};
struct ChatMessage {
  std::string participant_identity;
  // Qualified because inside events the plain name means this wrapper, not the message it carries.
  rtc_engine::ChatMessage message;
};
struct Transcription {
  std::string participant_identity;
  std::string track_sid;
  std::vector<TranscriptionSegment> segments;
};
struct SipDTMF {
  std::optional<std::string> participant_identity;
  uint32_t code = 0;
  std::optional<std::string> digit;
};
struct RpcRequest {
  std::optional<std::string> caller_identity;  // the sender the server stamped
  std::string request_id;
  std::string method;
  std::string payload;
  std::chrono::milliseconds response_timeout{0};
  uint32_t version = 0;
};
struct RpcResponse {
  std::string request_id;
  // Payload and error are separate optionals, so the type does not stop both or neither from being
  // set. request_id is what ties the answer to its RpcRequest.
  std::optional<std::string> payload;
  std::optional<livekit_protocol::RpcError> error;
  std::optional<std::string> responder_identity;  // the sender the server stamped
};
struct RpcAck {
  std::string request_id;
  std::optional<std::string> responder_identity;  // the sender the server stamped
};
// A remote track arrived on the subscriber (or the single) connection.
struct MediaTrack {
  // Shared ownership: a copy of the event refers to the same track, and the track lives at least
  // as long as an event holding it.
  std::shared_ptr<livekit_ffi::MediaStreamTrack> track;
  std::vector<std::string> stream_ids;
  std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver;
};
struct SpeakersChanged {
  std::vector<livekit_protocol::SpeakerInfo> speakers;
};
struct ConnectionQuality {
  std::vector<livekit_protocol::ConnectionQualityInfo> updates;
};
struct RoomUpdate {
  livekit_protocol::Room room;
};
struct RoomMoved {
  livekit_protocol::RoomMovedResponse moved;
};
struct LocalTrackSubscribed {
  std::string track_sid;
};
// RtcSession::Impl::report_disconnect builds this from its arguments. When action is Disconnect it
// sets disconnect_reported before queueing the event, so the flag is already true when a consumer
// sees it; building a Close by hand would skip that step.
struct Close {
  std::string source;
  DisconnectReason reason = DisconnectReason::UnknownReason;
  ReconnectReason reconnect_reason = ReconnectReason::RrUnknown;
  LeaveAction action = LeaveAction::Disconnect;
  bool retry_now = false;
};
struct DataStreamHeader {
  livekit_protocol::DataStreamHeader header;
  std::string participant_identity;
  EncryptionType encryption_type = EncryptionType::None;
};
struct DataStreamChunk {
  livekit_protocol::DataStreamChunk chunk;
  std::string participant_identity;
  EncryptionType encryption_type = EncryptionType::None;
};
struct DataStreamTrailer {
  livekit_protocol::DataStreamTrailer trailer;
  std::string participant_identity;
  EncryptionType encryption_type = EncryptionType::None;
};
struct DataChannelBufferedAmountLowThresholdChanged {
  // Says which channel the threshold belongs to. The default is Reliable, so a report about the
  // lossy channel has to set it.
  DataPacketKind kind = DataPacketKind::Reliable;
  uint64_t threshold = 0;
};
struct RefreshToken {
  std::string url;
  std::string token;
};
struct TrackMuted {
  std::string sid;
  bool muted = false;
};
struct SubscribedQualityUpdate {
  livekit_protocol::SubscribedQualityUpdate update;
};
// Carries no data: being the alternative held is the whole message.
struct RefreshPublishingLayers {};
// Inputs for the data-track managers; their inner shape belongs to those managers.
struct LocalDataTrackInput {
  std::any value;
};
struct RemoteDataTrackInput {
  // std::any gives back only the exact type stored. DataTrackForwarder stores a
  // data_track::RemoteInput that wraps a PacketReceived, so a cast must name RemoteInput; naming
  // PacketReceived fails.
  std::any value;
};

}  // namespace events

struct SessionEvent {
  using ParticipantUpdate = events::ParticipantUpdate;
  using Data = events::Data;
  using ChatMessage = events::ChatMessage;
  using Transcription = events::Transcription;
  using SipDTMF = events::SipDTMF;
  using RpcRequest = events::RpcRequest;
  using RpcResponse = events::RpcResponse;
  using RpcAck = events::RpcAck;
  using MediaTrack = events::MediaTrack;
  using SpeakersChanged = events::SpeakersChanged;
  using ConnectionQuality = events::ConnectionQuality;
  using RoomUpdate = events::RoomUpdate;
  using RoomMoved = events::RoomMoved;
  using LocalTrackSubscribed = events::LocalTrackSubscribed;
  using Close = events::Close;
  using DataStreamHeader = events::DataStreamHeader;
  using DataStreamChunk = events::DataStreamChunk;
  using DataStreamTrailer = events::DataStreamTrailer;
  using DataChannelBufferedAmountLowThresholdChanged = events::DataChannelBufferedAmountLowThresholdChanged;
  using RefreshToken = events::RefreshToken;
  using TrackMuted = events::TrackMuted;
  using SubscribedQualityUpdate = events::SubscribedQualityUpdate;
  using RefreshPublishingLayers = events::RefreshPublishingLayers;
  using LocalDataTrackInput = events::LocalDataTrackInput;
  using RemoteDataTrackInput = events::RemoteDataTrackInput;

  // A default-constructed SessionEvent holds an empty ParticipantUpdate, the first alternative,
  // not a "no event" state. Order also fixes index(): Data is 1 now and would become 2 if a type
  // were inserted before it.
  std::variant<ParticipantUpdate, Data, ChatMessage, Transcription, SipDTMF, RpcRequest, RpcResponse, RpcAck,
               MediaTrack, SpeakersChanged, ConnectionQuality, RoomUpdate, RoomMoved, LocalTrackSubscribed, Close,
               DataStreamHeader, DataStreamChunk, DataStreamTrailer, DataChannelBufferedAmountLowThresholdChanged,
               RefreshToken, TrackMuted, SubscribedQualityUpdate, RefreshPublishingLayers, LocalDataTrackInput,
               RemoteDataTrackInput>
      event;
};

}  // namespace livekit::rtc_engine
