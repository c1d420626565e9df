/*
 * Plain value records whose wire behaviour follows from each member's C++ type. A plain member is
 * left out at its default, a std::optional is written whenever it is present, and a one-of group
 * holds at most one member.
 */
#pragma once
// Data streams (header, chunks, trailer) and remote procedure call payloads between
// participants, carried as values of a DataPacket.
#include "protocol/track.h"

namespace livekit_protocol {

// The fixed 32-bit type lets a decoded number without an enumerator, such as 7, be stored and
// written back unchanged, so code that switches on it must expect unknown values.
enum class DataStreamOperationType : std::int32_t { Create = 0, Update = 1, Delete = 2, Reaction = 3 };
enum class DataStreamCompression : std::int32_t { None = 0, DeflateRaw = 1 };
std::string_view enum_name(DataStreamOperationType v);
std::string_view enum_name(DataStreamCompression v);

struct TextHeader {
  DataStreamOperationType operation_type{};
  std::int32_t version = 0;
  std::string reply_to_stream_id{};
  std::vector<std::string> attached_stream_ids{};
  bool generated = false;
  ZORV_PROTO_RECORD(TextHeader);
};

struct ByteHeader {
  std::string name{};
  ZORV_PROTO_RECORD(ByteHeader);
};

// Shown as "Header" in text forms and failure trails.
struct DataStreamHeader {
  using TextHeader = Member<9, livekit_protocol::TextHeader>;
  using ByteHeader = Member<10, livekit_protocol::ByteHeader>;
  std::string stream_id{};
  std::int64_t timestamp = 0;
  std::string topic{};
  std::string mime_type{};
  // Optional so that a stated length of 0 is written and stays distinct from no length.
  std::optional<std::uint64_t> total_length{};
  Encryption::Type encryption_type{};
  std::map<std::string, std::string> attributes{};
  std::optional<Bytes> inline_content{};
  DataStreamCompression compression{};
  // Written at its lowest number, 9, so between attributes (8) and inline_content (11), although
  // the text form shows it last.
  std::optional<std::variant<TextHeader, ByteHeader>> content_header{};
  ZORV_PROTO_RECORD(DataStreamHeader);
};

// Shown as "Chunk".
struct DataStreamChunk {
  std::string stream_id{};
  std::uint64_t chunk_index = 0;
  Bytes content{};
  std::int32_t version = 0;
  std::optional<Bytes> iv{};
  ZORV_PROTO_RECORD(DataStreamChunk);
};

// Shown as "Trailer".
struct DataStreamTrailer {
  std::string stream_id{};
  std::string reason{};
  std::map<std::string, std::string> attributes{};
  ZORV_PROTO_RECORD(DataStreamTrailer);
};

struct RpcRequest {
  std::string id{};
  std::string method{};
  std::string payload{};
  std::uint32_t response_timeout_ms = 0;
  std::uint32_t version = 0;
  // Not in a one-of with payload: if both are set, both are written.
  Bytes compressed_payload{};
  ZORV_PROTO_RECORD(RpcRequest);
};

struct RpcAck {
  std::string request_id{};
  ZORV_PROTO_RECORD(RpcAck);
};

struct RpcError {
  std::uint32_t code = 0;
  std::string message{};
  std::string data{};
  ZORV_PROTO_RECORD(RpcError);
};

struct RpcResponse {
  using Payload = Member<2, std::string>;
  using Error = Member<3, RpcError>;
  using CompressedPayload = Member<4, Bytes>;
  std::string request_id{};
  // The member held is written even when empty, so Payload with an empty string differs from no
  // value at all.
  std::optional<std::variant<Payload, Error, CompressedPayload>> value{};
  ZORV_PROTO_RECORD(RpcResponse);
};

}  // namespace livekit_protocol
