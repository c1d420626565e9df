#pragma once
// Encoding and text forms of the protocol records, without the decode result type (so that
// the fuzz build, whose compiler lacks std::expected, can use it). Most code wants codec.h.
#include <concepts>
#include <cstddef>
#include <span>
#include <string>

#include "protocol/livekit_protocol.h"
#include "protocol/wire.h"

namespace livekit_protocol {

namespace wire {
std::size_t encoded_size(const RecordInfo& info, const void* record);
Bytes encode_record(const RecordInfo& info, const void* record);
// Decodes a top-level message with the nesting budget of 100 into a default record.
bool decode_record(const RecordInfo& info, void* record, std::span<const std::uint8_t> bytes, DecodeError& error);
std::string record_text(const RecordInfo& info, const void* record);
void append_record_text(std::string& out, const RecordInfo& info, const void* record);
}  // namespace wire

template <class T>
concept Record = requires { { T::descriptor() } -> std::same_as<const wire::RecordInfo&>; };

template <Record T>
Bytes encode(const T& record) {
  return wire::encode_record(T::descriptor(), &record);
}

template <Record T>
std::size_t encoded_size(const T& record) {
  return wire::encoded_size(T::descriptor(), &record);
}

template <Record T>
std::string to_text(const T& record) {
  return wire::record_text(T::descriptor(), &record);
}

// Text forms for zorv_rt::dbg() and "{:?}" (found by argument-dependent lookup).
template <Record T>
void debug_fmt(std::string& out, const T& record) {
  wire::append_record_text(out, T::descriptor(), &record);
}
void debug_fmt(std::string& out, const SignalResponse::Message& message);

}  // namespace livekit_protocol
