#pragma once
// Encoding, decoding and text forms of the LiveKit protocol records (namespace
// livekit_protocol; records in protocol/livekit_protocol.h).
//
//   Bytes bytes = livekit_protocol::encode(request);            // proto3 bytes, one allocation
//   auto r = livekit_protocol::decode<SignalResponse>(bytes);    // std::expected<T, DecodeError>
//   if (!r) log("{}", r.error().message());                      // "failed to decode Protobuf message: ..."
//   r.error().log_form(), zorv_rt::dbg(r.error())                // "DecodeError { description: .., stack: [..] }"
//   std::string line = livekit_protocol::to_text(*r);            // "SignalResponse { message: Some(Join(..)) }"
//   fmt::format("{:?}", zorv_rt::dbg(record))                    // the same text form
//   decode_signal_response(bytes), decode_data_packet(bytes), encode_signal_request(request),
//   EncryptedPacketPayload::encode(): the named entry points of the signal stream and data channels.
//
// Writing: fields in ascending number, a one-of group at its lowest number, scalars at their
// default left out (a held one-of member and a present optional always written), integer and
// enumeration lists packed. Reading: the top-level message gets a nesting budget of 100;
// unknown fields are skipped; any failure abandons the whole message. Text forms never show
// credentials (TURN password, ICE server credential, tokens, ICE passwords inside SDP).
#include <expected>
#include <span>

#include "protocol/codec_core.h"

namespace livekit_protocol {

template <Record T>
std::expected<T, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  T record{};
  DecodeError error;
  if (!wire::decode_record(T::descriptor(), &record, bytes, error)) return std::unexpected(std::move(error));
  return record;
}

// Decoding of one signaling message, one data-channel message and one decrypted payload.
std::expected<SignalResponse, DecodeError> decode_signal_response(std::span<const std::uint8_t> bytes);
std::expected<DataPacket, DecodeError> decode_data_packet(std::span<const std::uint8_t> bytes);
std::expected<EncryptedPacketPayload, DecodeError> decode_encrypted_packet_payload(std::span<const std::uint8_t> bytes);

}  // namespace livekit_protocol
