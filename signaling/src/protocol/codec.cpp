/*
 * Gives the generic decode named, non-template entry points for three message types; each returns
 * a complete record or a DecodeError, never a partly filled record.
 */
#include "protocol/codec.h"

namespace livekit_protocol {

std::expected<SignalResponse, DecodeError> decode_signal_response(std::span<const std::uint8_t> bytes) {
  return decode<SignalResponse>(bytes);
}

std::expected<DataPacket, DecodeError> decode_data_packet(std::span<const std::uint8_t> bytes) {
  return decode<DataPacket>(bytes);
}

std::expected<EncryptedPacketPayload, DecodeError> decode_encrypted_packet_payload(std::span<const std::uint8_t> bytes) {
  return decode<EncryptedPacketPayload>(bytes);
}

}  // namespace livekit_protocol
