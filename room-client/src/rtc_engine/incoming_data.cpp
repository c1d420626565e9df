/*
 * Takes a data channel message from raw bytes to a room event in two steps. The first decodes the
 * packet, filters reliable repeats against the shared per-sender record and settles who sent it.
 * The second turns the packet's value into the matching event, moving the contents out. An
 * encrypted value is decrypted, decoded and passed through the second step once more, so clear and
 * encrypted content share the same branches.
 */
#include "rtc_engine/incoming_data.h"

#include "protocol/codec.h"
#include "zorv_rt/log.h"

namespace livekit::rtc_engine {

namespace lp = livekit_protocol;

// An empty clock is replaced by the system clock, so the map is always given a callable one.
ReliableSequences::ReliableSequences(std::chrono::nanoseconds ttl, WallClock clock)
    : sequences_(ttl, clock ? std::move(clock) : WallClock([] { return std::chrono::system_clock::now(); })) {}

std::vector<std::pair<std::string, uint32_t>> ReliableSequences::receive_states() {
  std::lock_guard lock(mutex_);
  return sequences_.live_entries();
}

// Lookup and update happen under one lock, so two threads can't both accept the same sequence.
// Gaps are not waited for: after 5, a 7 is accepted, and a 6 that arrives later is refused because
// 6 <= 7.
bool ReliableSequences::accept(const lp::DataPacket& packet) {
  if (packet.sequence == 0 || packet.participant_sid.empty()) return true;
  std::lock_guard lock(mutex_);
  if (auto last = sequences_.get(packet.participant_sid); last && packet.sequence <= *last) {
    zorv_rt::logger("livekit::rtc_engine::rtc_session")->warn("Ignoring duplicate/out-of-order reliable data message");
    return false;
  }
  sequences_.set(packet.participant_sid, packet.sequence);
  return true;
}

std::optional<std::string> participant_sid(const std::string& sid) {
  if (sid.size() >= 3 && sid.starts_with("PA_")) return sid;
  return std::nullopt;
}

// Three outcomes: an error for a message that can't be read, an empty optional for one to skip
// quietly, or the packet. Callers must check both layers.
std::expected<std::optional<IncomingPacket>, EngineError> receive_data_packet(std::span<const uint8_t> bytes, bool binary,
                                                                              DataPacketKind kind,
                                                                              ReliableSequences& sequences) {
  if (!binary) return std::unexpected(EngineError::internal("text messages aren't supported"));
  auto decoded = lp::decode_data_packet(bytes);
  if (!decoded) return std::unexpected(EngineError::internal("failed to decode data packet: " + decoded.error().message()));
  // Lossy packets never touch the record. A reliable packet is recorded before its value is
  // checked, so one without a value still advances its sender's sequence.
  if (kind == DataPacketKind::Reliable && !sequences.accept(*decoded)) return std::optional<IncomingPacket>{};
  if (!decoded->value) return std::optional<IncomingPacket>{};
  return std::optional<IncomingPacket>(
      IncomingPacket{kind, participant_sid(decoded->participant_sid), decoded->participant_identity, std::move(*decoded->value)});
}

namespace {

constexpr std::string_view kSessionTarget = "livekit::rtc_engine::rtc_session";

// Relies on both enums using the same numbers for 0 to 2; any other number, such as 3, becomes
// None.
EncryptionType encryption_type_of(lp::Encryption::Type t) {
  auto v = static_cast<int32_t>(t);
  return v >= 0 && v <= 2 ? static_cast<EncryptionType>(v) : EncryptionType::None;
}

// Every response yields an event, with either the payload or an error filled in. A missing value
// or an unsupported form becomes an error with code 1500, so the request still gets an outcome
// instead of silence.
events::RpcResponse rpc_response_event(lp::RpcResponse response, const std::string& sender) {
  events::RpcResponse out;
  out.request_id = std::move(response.request_id);
  out.responder_identity = sender;
  auto application_error = [](std::string data) {
    lp::RpcError e;
    e.code = 1500;
    e.message = "Application error in method handler";
    e.data = std::move(data);
    return e;
  };
  if (!response.value) {
    out.error = application_error("RPC response carried no value");
  } else if (auto* payload = std::get_if<lp::RpcResponse::Payload>(&*response.value)) {
    out.payload = std::move(payload->value);
  } else if (auto* error = std::get_if<lp::RpcResponse::Error>(&*response.value)) {
    out.error = std::move(error->value);
  } else {
    out.error = application_error("Compressed RPC responses are not supported");
  }
  return out;
}

}  // namespace

// The value is taken by copy or move and its fields are moved into the event, so each branch
// returns at once and nothing reads the value afterwards.
std::optional<SessionEvent> data_packet_event(DataPacketKind kind, std::optional<std::string> sender_sid,
                                              const std::string& sender_identity, lp::DataPacket::Value value,
                                              EncryptionType encryption_type, DataPacketCryptor* cryptor) {
  auto log = zorv_rt::logger(kSessionTarget);
  using V = lp::DataPacket;
  if (auto* user = std::get_if<V::User>(&value)) {
    events::Data out;
    out.participant_sid = sender_sid ? std::move(sender_sid) : participant_sid(user->value.participant_sid);
    out.participant_identity = sender_identity;
    out.payload = std::move(user->value.payload);
    out.topic = std::move(user->value.topic);
    out.kind = kind;
    out.encryption_type = encryption_type;
    return SessionEvent{std::move(out)};
  }
  if (auto* dtmf = std::get_if<V::SipDtmf>(&value)) {
    events::SipDTMF out;
    out.participant_identity = sender_identity;
    out.code = dtmf->value.code;
    // An empty digit is left unset in the event rather than passed on as an empty string.
    if (!dtmf->value.digit.empty()) out.digit = std::move(dtmf->value.digit);
    return SessionEvent{std::move(out)};
  }
  if (auto* t = std::get_if<V::Transcription>(&value)) {
    events::Transcription out;
    // The transcribed participant, not the sender (an agent transcribes others).
    out.participant_identity = std::move(t->value.transcribed_participant_identity);
    out.track_sid = std::move(t->value.track_id);
    // Segments keep the packet's order. The fields are filled by position, so this list must
    // follow the member order of TranscriptionSegment.
    for (auto& s : t->value.segments)
      out.segments.push_back(TranscriptionSegment{std::move(s.id), std::move(s.text), static_cast<uint64_t>(s.start_time),
                                                  static_cast<uint64_t>(s.end_time), s.final, std::move(s.language)});
    return SessionEvent{std::move(out)};
  }
  if (auto* chat = std::get_if<V::ChatMessage>(&value)) {
    events::ChatMessage out;
    out.participant_identity = sender_identity;
    auto& m = chat->value;
    out.message = rtc_engine::ChatMessage{std::move(m.id), std::move(m.message), m.timestamp, m.edit_timestamp, m.deleted,
                                          m.generated};
    return SessionEvent{std::move(out)};
  }
  if (auto* request = std::get_if<V::RpcRequest>(&value)) {
    events::RpcRequest out;
    out.caller_identity = sender_identity;
    out.request_id = std::move(request->value.id);
    out.method = std::move(request->value.method);
    out.payload = std::move(request->value.payload);
    // The wire value is a plain count of milliseconds; 15000 becomes a 15 second timeout.
    out.response_timeout = std::chrono::milliseconds(request->value.response_timeout_ms);
    out.version = request->value.version;
    return SessionEvent{std::move(out)};
  }
  if (auto* ack = std::get_if<V::RpcAck>(&value)) {
    return SessionEvent{events::RpcAck{std::move(ack->value.request_id), sender_identity}};
  }
  if (auto* response = std::get_if<V::RpcResponse>(&value)) {
    return SessionEvent{rpc_response_event(std::move(response->value), sender_identity)};
  }
  if (auto* header = std::get_if<V::StreamHeader>(&value)) {
    // Stream events carry the encryption type of this call: the caller's for a clear packet, the
    // outer packet's when the content was decrypted below.
    return SessionEvent{events::DataStreamHeader{std::move(header->value), sender_identity, encryption_type}};
  }
  if (auto* chunk = std::get_if<V::StreamChunk>(&value)) {
    return SessionEvent{events::DataStreamChunk{std::move(chunk->value), sender_identity, encryption_type}};
  }
  if (auto* trailer = std::get_if<V::StreamTrailer>(&value)) {
    return SessionEvent{events::DataStreamTrailer{std::move(trailer->value), sender_identity, encryption_type}};
  }
  if (auto* encrypted = std::get_if<V::EncryptedPacket>(&value)) {
    // A null cryptor means either that the caller has none or that this is the inner call for
    // decrypted content. An encrypted value found inside another therefore ends here and is
    // dropped.
    if (!cryptor) {
      log->warn("Received encrypted data packet but E2EE is not enabled");
      return std::nullopt;
    }
    auto& e = encrypted->value;
    // Decryption uses the identity from the enclosing packet, along with the iv and key index that
    // travel with the data.
    auto plain = cryptor->decrypt(e.encrypted_value, e.iv, e.key_index, sender_identity);
    if (!plain) {
      log->warn("Failed to decrypt data packet from {}", sender_identity);
      return std::nullopt;
    }
    // Decrypted bytes are still an encoded message, so they can fail to decode or hold no value.
    // Both cases drop only this packet, with a warning, and raise no error to the caller.
    auto payload = lp::decode_encrypted_packet_payload(*plain);
    if (!payload) {
      log->warn("Failed to decode decrypted payload: {}", payload.error().message());
      return std::nullopt;
    }
    if (!payload->value) {
      log->warn("Failed to decrypt encrypted payload");
      return std::nullopt;
    }
    // A packet never nests encryption: what was inside is handled without the cryptor.
    return data_packet_event(kind, std::move(sender_sid), sender_identity,
                             lp::payload_into_data_packet_value(std::move(*payload->value)),
                             encryption_type_of(e.encryption_type), nullptr);
  }
  return std::nullopt;  // speaker updates and metrics: nothing for the room
}

}  // namespace livekit::rtc_engine
