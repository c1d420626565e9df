/*
 * Describes the data-channel records to the codec by field name and number, and moves values
 * between a DataPacket and the payload that gets encrypted. The descriptors drive both the wire
 * form and the text form. The two conversions match one-of members by payload type at compile
 * time, because the same payload has a different index and field number in each group. A sender
 * converts a value and encodes the payload; a receiver decodes the payload and converts it back.
 */
#include "protocol/data_packet.h"

#include "protocol/codec_core.h"
#include "protocol/describe.h"

namespace livekit_protocol {

// The names follow the enumerators' numeric order: Reliable is 0 and Lossy is 1.
ZORV_ENUM_NAMES(DataPacket::Kind, "Reliable", "Lossy")

ZORV_DESCRIBE(UserPacket, "UserPacket", F(participant_sid, 1), F(participant_identity, 5), F(payload, 2),
              F(destination_sids, 3), F(destination_identities, 6), F(topic, 4), F(id, 8), F(start_time, 9),
              F(end_time, 10), F(nonce, 11))
ZORV_DESCRIBE(ActiveSpeakerUpdate, "ActiveSpeakerUpdate", F(speakers, 1))
ZORV_DESCRIBE(SipDtmf, "SipDtmf", F(code, 3), F(digit, 4))
ZORV_DESCRIBE(TranscriptionSegment, "TranscriptionSegment", F(id, 1), F(text, 2), F(start_time, 3), F(end_time, 4),
              FN(final, 5, "r#final"), F(language, 6))
ZORV_DESCRIBE(Transcription, "Transcription", F(transcribed_participant_identity, 2), F(track_id, 3),
              F(segments, 4))
ZORV_DESCRIBE(Timestamp, "Timestamp", F(seconds, 1), F(nanos, 2))
ZORV_DESCRIBE(MetricSample, "MetricSample", F(timestamp_ms, 1), F(normalized_timestamp, 2), F(value, 3))
ZORV_DESCRIBE(TimeSeriesMetric, "TimeSeriesMetric", F(label, 1), F(participant_identity, 2), F(track_sid, 3),
              F(samples, 4), F(rid, 5))
ZORV_DESCRIBE(EventMetric, "EventMetric", F(label, 1), F(participant_identity, 2), F(track_sid, 3),
              F(start_timestamp_ms, 4), F(end_timestamp_ms, 5), F(normalized_start_timestamp, 6),
              F(normalized_end_timestamp, 7), F(metadata, 8), F(rid, 9))
ZORV_DESCRIBE(MetricsBatch, "MetricsBatch", F(timestamp_ms, 1), F(normalized_timestamp, 2), F(str_data, 3),
              F(time_series, 4), F(events, 5))
ZORV_DESCRIBE(ChatMessage, "ChatMessage", F(id, 1), F(timestamp, 2), F(edit_timestamp, 3), F(message, 4),
              F(deleted, 5), F(generated, 6))
ZORV_DESCRIBE(EncryptedPacket, "EncryptedPacket", F(encryption_type, 1), F(iv, 2), F(key_index, 3),
              F(encrypted_value, 4))
ZORV_DESCRIBE(DataPacket, "DataPacket", F(kind, 1), F(participant_identity, 4), F(destination_identities, 5),
              ONEOF(value, {"User", "Speaker", "SipDtmf", "Transcription", "Metrics", "ChatMessage", "RpcRequest",
                            "RpcAck", "RpcResponse", "StreamHeader", "StreamChunk", "StreamTrailer",
                            "EncryptedPacket"}),
              F(sequence, 16), F(participant_sid, 17))
ZORV_DESCRIBE(EncryptedPacketPayload, "EncryptedPacketPayload",
              ONEOF(value, {"User", "ChatMessage", "RpcRequest", "RpcAck", "RpcResponse", "StreamHeader",
                            "StreamChunk", "StreamTrailer"}))

Bytes EncryptedPacketPayload::encode() const { return livekit_protocol::encode(*this); }

namespace {

// The alternative of `Variant` whose payload type is P, if any (payload types are unique in
// both groups, so a member is matched by what it carries).
template <class P, class Variant, std::size_t I = 0>
constexpr std::size_t index_of_payload() {
  // Running past the last alternative returns the variant's size, which is no valid index and so
  // serves callers as "not found".
  if constexpr (I == std::variant_size_v<Variant>) {
    return I;
  } else if constexpr (std::is_same_v<typename std::variant_alternative_t<I, Variant>::value_type, P>) {
    // The first match wins, so two members carrying the same type in one group would make the
    // second unreachable.
    return I;
  } else {
    return index_of_payload<P, Variant, I + 1>();
  }
}

}  // namespace

std::optional<EncryptedPacketPayload::Value> data_packet_value_into_payload(DataPacket::Value&& value) {
  return std::visit(
      [](auto&& m) -> std::optional<EncryptedPacketPayload::Value> {
        using P = typename std::remove_cvref_t<decltype(m)>::value_type;
        using Target = EncryptedPacketPayload::Value;
        // For an RpcRequest this gives 2, although the same payload sits at index 6 in the data
        // packet's group. The wire numbers differ too: 10 there and 4 here.
        constexpr std::size_t i = index_of_payload<P, Target>();
        // This must be if constexpr: with the "not found" index the other branch would name an
        // alternative that does not exist and fail to compile.
        if constexpr (i == std::variant_size_v<Target>) {
          return std::nullopt;
        } else {
          // Only the payload is moved, into a new member with the target's field number. The
          // source variant keeps its alternative, now holding a moved-from payload, so the caller
          // should not read it after a successful conversion.
          return Target(std::in_place_index<i>, std::variant_alternative_t<i, Target>{std::move(m.value)});
        }
      },
      std::move(value));
}

// The way back needs no optional, since each payload member has a counterpart in the data packet.
DataPacket::Value payload_into_data_packet_value(EncryptedPacketPayload::Value&& value) {
  return std::visit(
      [](auto&& m) -> DataPacket::Value {
        using P = typename std::remove_cvref_t<decltype(m)>::value_type;
        using Target = DataPacket::Value;
        constexpr std::size_t i = index_of_payload<P, Target>();
        // Adding a payload member without a data packet member of the same type stops the build
        // here, so the conversion cannot meet an unmatched value at run time.
        static_assert(i < std::variant_size_v<Target>, "every payload member has a data packet member");
        return Target(std::in_place_index<i>, std::variant_alternative_t<i, Target>{std::move(m.value)});
      },
      std::move(value));
}

}  // namespace livekit_protocol
