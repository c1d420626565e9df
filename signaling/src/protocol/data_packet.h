#pragma once
// DataPacket: one message on the "_reliable" and "_lossy" data channels, and the records of
// end-to-end encrypted data (EncryptedPacket travels in a DataPacket; EncryptedPacketPayload
// is the plaintext encrypted into it).
#include "protocol/data_stream.h"
#include "protocol/updates.h"

namespace livekit_protocol {

struct UserPacket {
  std::string participant_sid{};
  std::string participant_identity{};
  Bytes payload{};
  std::vector<std::string> destination_sids{};
  std::vector<std::string> destination_identities{};
  std::optional<std::string> topic{};
  std::optional<std::string> id{};
  std::optional<std::int64_t> start_time{};
  std::optional<std::int64_t> end_time{};
  Bytes nonce{};
  ZORV_PROTO_RECORD(UserPacket);
};

struct ActiveSpeakerUpdate {
  std::vector<SpeakerInfo> speakers{};
  ZORV_PROTO_RECORD(ActiveSpeakerUpdate);
};

struct SipDtmf {
  std::uint32_t code = 0;
  std::string digit{};
  ZORV_PROTO_RECORD(SipDtmf);
};

struct TranscriptionSegment {
  std::string id{};
  std::string text{};
  std::int64_t start_time = 0;
  std::int64_t end_time = 0;
  bool final = false;
  std::string language{};
  ZORV_PROTO_RECORD(TranscriptionSegment);
};

struct Transcription {
  std::string transcribed_participant_identity{};
  std::string track_id{};
  std::vector<TranscriptionSegment> segments{};
  ZORV_PROTO_RECORD(Transcription);
};

struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  ZORV_PROTO_RECORD(Timestamp);
};

struct MetricSample {
  std::int64_t timestamp_ms = 0;
  std::optional<Timestamp> normalized_timestamp{};
  float value = 0;
  ZORV_PROTO_RECORD(MetricSample);
};

struct TimeSeriesMetric {
  std::uint32_t label = 0;
  std::uint32_t participant_identity = 0;
  std::uint32_t track_sid = 0;
  std::vector<MetricSample> samples{};
  std::uint32_t rid = 0;
  ZORV_PROTO_RECORD(TimeSeriesMetric);
};

struct EventMetric {
  std::uint32_t label = 0;
  std::uint32_t participant_identity = 0;
  std::uint32_t track_sid = 0;
  std::int64_t start_timestamp_ms = 0;
  std::optional<std::int64_t> end_timestamp_ms{};
  std::optional<Timestamp> normalized_start_timestamp{};
  std::optional<Timestamp> normalized_end_timestamp{};
  std::string metadata{};
  std::uint32_t rid = 0;
  ZORV_PROTO_RECORD(EventMetric);
};

struct MetricsBatch {
  std::int64_t timestamp_ms = 0;
  std::optional<Timestamp> normalized_timestamp{};
  std::vector<std::string> str_data{};
  std::vector<TimeSeriesMetric> time_series{};
  std::vector<EventMetric> events{};
  ZORV_PROTO_RECORD(MetricsBatch);
};

struct ChatMessage {
  std::string id{};
  std::int64_t timestamp = 0;
  std::optional<std::int64_t> edit_timestamp{};
  std::string message{};
  bool deleted = false;
  bool generated = false;
  ZORV_PROTO_RECORD(ChatMessage);
};

struct EncryptedPacket {
  Encryption::Type encryption_type{};
  Bytes iv{};
  std::uint32_t key_index = 0;
  Bytes encrypted_value{};
  ZORV_PROTO_RECORD(EncryptedPacket);
};

struct DataPacket {
  // The delivery class in the protocol's numbering, which peers and servers read: a packet
  // sent on the reliable channel carries Reliable (0, not written), one sent on the lossy
  // channel Lossy (1). Receipt never reads it: the channel a packet came on decides.
  enum class Kind : std::int32_t { Reliable = 0, Lossy = 1 };
  static constexpr Kind kind_for(bool reliable) { return reliable ? Kind::Reliable : Kind::Lossy; }

  using User = Member<2, UserPacket>;
  using Speaker = Member<3, ActiveSpeakerUpdate>;
  using SipDtmf = Member<6, livekit_protocol::SipDtmf>;
  using Transcription = Member<7, livekit_protocol::Transcription>;
  using Metrics = Member<8, MetricsBatch>;
  using ChatMessage = Member<9, livekit_protocol::ChatMessage>;
  using RpcRequest = Member<10, livekit_protocol::RpcRequest>;
  using RpcAck = Member<11, livekit_protocol::RpcAck>;
  using RpcResponse = Member<12, livekit_protocol::RpcResponse>;
  using StreamHeader = Member<13, DataStreamHeader>;
  using StreamChunk = Member<14, DataStreamChunk>;
  using StreamTrailer = Member<15, DataStreamTrailer>;
  using EncryptedPacket = Member<18, livekit_protocol::EncryptedPacket>;
  using Value = std::variant<User, Speaker, SipDtmf, Transcription, Metrics, ChatMessage, RpcRequest, RpcAck,
                             RpcResponse, StreamHeader, StreamChunk, StreamTrailer, EncryptedPacket>;

  Kind kind{};
  std::string participant_identity{};
  std::vector<std::string> destination_identities{};
  std::optional<Value> value{};
  std::uint32_t sequence = 0;
  std::string participant_sid{};
  ZORV_PROTO_RECORD(DataPacket);
};
std::string_view enum_name(DataPacket::Kind v);

struct EncryptedPacketPayload {
  using User = Member<1, UserPacket>;
  using ChatMessage = Member<3, livekit_protocol::ChatMessage>;
  using RpcRequest = Member<4, livekit_protocol::RpcRequest>;
  using RpcAck = Member<5, livekit_protocol::RpcAck>;
  using RpcResponse = Member<6, livekit_protocol::RpcResponse>;
  using StreamHeader = Member<7, DataStreamHeader>;
  using StreamChunk = Member<8, DataStreamChunk>;
  using StreamTrailer = Member<9, DataStreamTrailer>;
  using Value =
      std::variant<User, ChatMessage, RpcRequest, RpcAck, RpcResponse, StreamHeader, StreamChunk, StreamTrailer>;

  std::optional<Value> value{};
  ZORV_PROTO_RECORD(EncryptedPacketPayload);

  // The plaintext to encrypt; empty when no value is held. Cannot fail.
  Bytes encode() const;
};

// Moves an encryptable value into its payload form; nullopt (value untouched) for speaker,
// SIP DTMF, transcription, metrics and encrypted values, which travel in plain.
std::optional<EncryptedPacketPayload::Value> data_packet_value_into_payload(DataPacket::Value&& value);
DataPacket::Value payload_into_data_packet_value(EncryptedPacketPayload::Value&& value);

}  // namespace livekit_protocol
