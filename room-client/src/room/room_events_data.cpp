// The room's handling of data packets, chat, transcriptions, keypad digits, procedure-call
// packets, data-stream parts, room information and tokens. Every sender named here is the
// one the server stamped on the packet, never a claim inside its payload.
#include "plugin/plugin_registry.h"
#include "room/room.h"
#include "room/sid.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace livekit::room {

namespace lp = livekit_protocol;

namespace {
// The logger is fetched once, on first use, and kept; the language makes that first initialisation
// safe across threads.
auto& log() {
  static auto logger = zorv_rt::logger("livekit::room");
  return logger;
}
auto& client_log() {
  static auto logger = zorv_rt::logger("livekit::room::rpc::client");
  return logger;
}
// The cast keeps the number, so both enums must give each encryption type the same value; a type
// added to one needs the same number in the other.
lp::Encryption::Type wire_encryption(rtc_engine::EncryptionType t) { return static_cast<lp::Encryption::Type>(t); }
bool is_rpc_topic(std::string_view topic) { return topic == kRpcRequestTopic || topic == kRpcResponseTopic; }
}  // namespace

// The identity is tried first and the sid only when that found nobody. A packet whose sender stays
// unknown is still dispatched, just without an identity, whereas chat from an unknown sender is
// dropped.
void Room::on_engine_event(E::Data& e) {
  std::optional<RemoteParticipant> sender;
  if (e.participant_identity) sender = participant_by_identity(*e.participant_identity);
  if (!sender && e.participant_sid && is_participant_sid(*e.participant_sid))
    sender = participant_by_sid(*e.participant_sid);
  std::optional<std::string> identity;
  if (sender) {
    // Any type other than None counts as encrypted, and only a sender that was found has its
    // status updated.
    sender->update_data_encryption(e.encryption_type != rtc_engine::EncryptionType::None);
    identity = sender->identity().value;
  }
  dispatcher_.dispatch(RoomEvent{RoomEvent::DataReceived{std::move(e.payload), std::move(e.topic), e.kind,
                                                         std::move(identity)}});
}

void Room::on_engine_event(E::ChatMessage& e) {
  auto sender = participant_by_identity(e.participant_identity);
  if (!sender) return;  // chat from nobody in the room is not shown
  dispatcher_.dispatch(RoomEvent{RoomEvent::ChatMessage{std::move(e.message), std::move(*sender)}});
}

// Segments are dispatched whatever the lookups give: an unknown identity leaves both participant
// and publication empty, and a known one with an invalid sid leaves only the publication empty.
void Room::on_engine_event(E::Transcription& e) {
  std::optional<Participant> participant;
  std::optional<TrackPublication> publication;
  const track::TrackSid sid{e.track_sid};
  const bool valid_sid = is_track_sid(e.track_sid);
  // An empty sid passes without a log line; only a non-empty, malformed one is noted.
  if (!e.track_sid.empty() && !valid_sid) log()->debug("transcription names no valid track sid: {:?}", e.track_sid);
  // The publication is the one of that sid the participant holds now, if any.
  if (!e.participant_identity.empty() && e.participant_identity == local_.identity().value) {
    participant.emplace(local_);
    if (valid_sid)
      if (auto p = local_.get_track_publication(sid)) publication.emplace(std::move(*p));
  } else if (auto remote = participant_by_identity(e.participant_identity)) {
    participant.emplace(*remote);
    if (valid_sid)
      if (auto p = remote->get_track_publication(sid)) publication.emplace(std::move(*p));
  }
  dispatcher_.dispatch(
      RoomEvent{RoomEvent::TranscriptionReceived{std::move(participant), std::move(publication), std::move(e.segments)}});
}

// A digit that names no participant is passed on with that field empty, but one that names
// somebody the room does not know is dropped.
void Room::on_engine_event(E::SipDTMF& e) {
  std::optional<RemoteParticipant> participant;
  if (e.participant_identity) {
    participant = participant_by_identity(*e.participant_identity);
    if (!participant) return;
  }
  dispatcher_.dispatch(RoomEvent{RoomEvent::SipDTMFReceived{e.code, std::move(e.digit), std::move(participant)}});
}

void Room::on_engine_event(E::RpcRequest& e) {
  if (!e.caller_identity || e.caller_identity->empty()) {
    log()->warn("Received RPC request with null caller identity");
    return;
  }
  lp::RpcRequest request;
  request.id = std::move(e.request_id);
  request.method = std::move(e.method);
  request.payload = std::move(e.payload);
  // Clamping comes before the narrowing cast, which would wrap: a count of -1 becomes 0 rather
  // than 4294967295, and 4294967296 becomes 4294967295 rather than 0.
  request.response_timeout_ms =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(e.response_timeout.count(), 0, UINT32_MAX));
  request.version = e.version;
  // The call runs as a detached task of its own, so this handler returns without waiting for its
  // outcome.
  zorv_rt::Handle::current().spawn(rpc_server_task(rpc_, *e.caller_identity, std::move(request)), "rpc request").detach();
}

void Room::on_engine_event(E::RpcResponse& e) {
  // A response without a payload is taken as the empty string, and an error, when there is one,
  // replaces the payload.
  RpcResult result = e.payload.value_or(std::string());
  if (e.error) result = std::unexpected(RpcError::from_proto(*e.error));
  // Only the participant that was called can answer its call.
  if (!rpc_.client->complete_response(e.request_id, e.responder_identity.value_or(std::string()), std::move(result)))
    client_log()->error("Response received for unexpected RPC request: {}", e.request_id);
}

// A missing responder is passed as an empty identity; an ack that the client does not accept is
// logged and otherwise ignored.
void Room::on_engine_event(E::RpcAck& e) {
  if (!rpc_.client->complete_ack(e.request_id, e.responder_identity.value_or(std::string())))
    client_log()->error("Ack received for unexpected RPC request: {}", e.request_id);
}

void Room::on_engine_event(E::DataStreamHeader& e) {
  if (auto sender = participant_by_identity(e.participant_identity))
    sender->update_data_encryption(e.encryption_type != rtc_engine::EncryptionType::None);
  // Headers on the two procedure-call topics are kept from subscribers but still reach the stream
  // manager below. The event takes a copy of the header and must be built first, because the
  // hand-over moves header and identity away.
  if (!is_rpc_topic(e.header.topic))
    dispatcher_.dispatch(RoomEvent{RoomEvent::StreamHeaderReceived{e.header, e.participant_identity}});
  if (incoming_streams_)
    (void)incoming_streams_->send(data_stream::StreamHeaderInput{std::move(e.header), std::move(e.participant_identity),
                                                                 wire_encryption(e.encryption_type)});
}

// Chunks go to the stream manager alone: no room event is sent, and the sender's encryption status
// was already updated from the header.
void Room::on_engine_event(E::DataStreamChunk& e) {
  if (incoming_streams_)
    (void)incoming_streams_->send(data_stream::StreamChunkInput{std::move(e.chunk), std::move(e.participant_identity),
                                                                wire_encryption(e.encryption_type)});
}

void Room::on_engine_event(E::DataStreamTrailer& e) {
  if (incoming_streams_)
    (void)incoming_streams_->send(data_stream::StreamTrailerInput{
        std::move(e.trailer), std::move(e.participant_identity), wire_encryption(e.encryption_type)});
}

void Room::on_engine_event(E::DataChannelBufferedAmountLowThresholdChanged& e) {
  // The lock is held through the dispatch, so events leave in the order the thresholds were
  // stored. That is allowed because the dispatcher's mutex is the innermost lock and its channels
  // are unbounded.
  std::unique_lock lock(info_mutex_);
  if (e.kind == rtc_engine::DataPacketKind::Reliable)
    info_.reliable_buffered_amount_low_threshold = e.threshold;
  else
    info_.lossy_buffered_amount_low_threshold = e.threshold;
  dispatcher_.dispatch(RoomEvent{RoomEvent::DataChannelBufferedAmountLowThresholdChanged{e.kind, e.threshold}});
}

void Room::on_engine_event(E::RoomUpdate& e) { update_room_info(std::move(e.room)); }

void Room::on_engine_event(E::RefreshToken& e) { update_token(e.url, e.token); }

// Merges a server record into the stored info under one lock. New metadata gives
// RoomMetadataChanged and then RoomUpdated; a new name alone gives just RoomUpdated. The sid and
// the creation time are stored without setting the changed flag, so by themselves they raise no
// event.
void Room::update_room_info(lp::Room room) {
  std::unique_lock lock(info_mutex_);
  bool changed = false;
  if (room.metadata != info_.metadata) {
    auto old = std::exchange(info_.metadata, room.metadata);
    dispatcher_.dispatch(RoomEvent{RoomEvent::RoomMetadataChanged{std::move(old), room.metadata}});
    changed = true;
  }
  // An empty sid leaves the stored one alone, while a malformed one clears it.
  if (!room.sid.empty()) {
    if (is_room_sid(room.sid)) {
      info_.sid = room.sid;
      sid_promise_.resolve(room.sid);  // the first valid sid stays the promise's value
    } else {
      log()->warn("room record carries an invalid sid {:?}", room.sid);
      info_.sid.reset();
    }
  }
  auto apply = [&changed](auto& stored, const auto& value) {
    if (stored != value) {
      stored = value;
      changed = true;
    }
  };
  apply(info_.name, room.name);
  apply(info_.empty_timeout, room.empty_timeout);
  apply(info_.departure_timeout, room.departure_timeout);
  apply(info_.max_participants, room.max_participants);
  apply(info_.num_participants, room.num_participants);
  apply(info_.num_publishers, room.num_publishers);
  apply(info_.active_recording, room.active_recording);
  info_.creation_time_ms = room.creation_time_ms;
  // The event copies the info after every field has been applied and while the lock is held, so
  // subscribers get one consistent snapshot.
  if (changed) dispatcher_.dispatch(RoomEvent{RoomEvent::RoomUpdated{info_}});
}

void Room::update_token(const std::string& url, const std::string& token) {
  // The address and the token are not kept: the engine holds its own.
  plugin::notify_token(url, token);
  dispatcher_.dispatch(RoomEvent{RoomEvent::TokenRefreshed{token}});
}

}  // namespace livekit::room
