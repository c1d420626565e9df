/*
 * Seals and opens data packets with the key set the provider holds for a participant and key
 * index. Encrypt makes an IV for each packet and stores it with the key index, so that Decrypt can
 * find the matching set; if that key fails, Decrypt goes on to DecryptWithRatchet. Both return
 * INVALID_PARAMETER when there is no key set and INTERNAL_ERROR when the cipher work fails. The
 * send counter is the only state changed between packets, and the mutex guards it.
 */
#include "protection/data_packet_cryptor.h"

#include <rtc_base/logging.h>
#include <rtc_base/time_utils.h>

#include "protection/crypto.h"
#include "protection/ratchet.h"

namespace webrtc {
namespace {

// Writes the most significant byte first: 0x01020304 is appended as 01 02 03 04.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Seals or opens with the key set's own cipher contexts, as frames are: its key schedule is
// made once, not per packet. `out` is left empty when it fails.
int CryptWithKeySet(CryptoDirection direction, int algorithm, const ParticipantKeyHandler::KeySet& keys,
                    std::span<const uint8_t> iv, std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  // CryptInto writes through a raw pointer and cannot grow the vector, so the full size must be
  // set first.
  out.resize(AesGcmOutputSize(direction, input.size()));
  const int result = keys.contexts.CryptInto(direction, algorithm, keys.encryption_key, iv, {}, input, out.data());
  if (result != 0) out.clear();
  return result;
}

}  // namespace

DataPacketCryptor::DataPacketCryptor(int algorithm, std::shared_ptr<KeyProvider> key_provider,
                                     std::function<int64_t()> now_ms)
    : algorithm_(algorithm),
      key_provider_(std::move(key_provider)),
      now_ms_(now_ms ? std::move(now_ms) : std::function<int64_t()>([] { return rtc::TimeMillis(); })) {}

// The IV is three 32-bit words: random, time, and time less the counter modulo 65535. With a time
// of 1000 and a counter of 65537, the last word is 998. The counter advances under the lock, so
// concurrent senders take different counts.
std::vector<uint8_t> DataPacketCryptor::MakeIv() {
  std::vector<uint8_t> iv;
  iv.reserve(12);
  const uint32_t now = static_cast<uint32_t>(now_ms_());
  std::lock_guard lock(mutex_);
  if (send_count_ == 0) {
    // Zero marks a counter not yet seeded. 65535 is odd, so a non-zero seed cannot wrap to a zero
    // product in 32 bits, and the next call does not seed again.
    uint32_t seed = 0;
    while (seed == 0) seed = RandomU32();
    send_count_ = seed * 65535u;
  }
  PutU32(iv, RandomU32());
  PutU32(iv, now);
  PutU32(iv, now - (send_count_ % 65535u));
  send_count_ += 1;
  return iv;
}

std::expected<EncryptedPacket, RTCError> DataPacketCryptor::Encrypt(const std::string& participant_id,
                                                                    int key_index,
                                                                    const std::vector<uint8_t>& plaintext) {
  auto handler = key_provider_->CryptorHandlerFor(participant_id);
  auto key_set = handler ? handler->KeySetAt(key_index) : nullptr;
  if (!key_set) {
    std::string message = "DataPacketCryptor::Encrypt() no keys, or key_index[" + std::to_string(key_index) +
                          "] out of range for participant " + participant_id;
    RTC_LOG(LS_WARNING) << message;
    return std::unexpected(RTCError(RTCErrorType::INVALID_PARAMETER, std::move(message)));
  }
  EncryptedPacket packet;
  packet.iv = MakeIv();
  if (CryptWithKeySet(CryptoDirection::kEncrypt, algorithm_, *key_set, packet.iv, plaintext, packet.data) != 0) {
    return std::unexpected(RTCError(RTCErrorType::INTERNAL_ERROR, "DataPacketCryptor::Encrypt() failed"));
  }
  packet.key_index = static_cast<uint8_t>(key_index);
  return packet;
}

std::expected<std::vector<uint8_t>, RTCError> DataPacketCryptor::Decrypt(const std::string& participant_id,
                                                                        const EncryptedPacket& packet) {
  const int key_index = packet.key_index;
  auto handler = key_provider_->CryptorHandlerFor(participant_id);
  auto key_set = handler ? handler->KeySetAt(key_index) : nullptr;
  if (!key_set) {
    std::string message = "DataPacketCryptor::Decrypt() no keys, or key_index[" + std::to_string(key_index) +
                          "] out of range for participant " + participant_id;
    RTC_LOG(LS_WARNING) << message;
    return std::unexpected(RTCError(RTCErrorType::INVALID_PARAMETER, std::move(message)));
  }
  // The packet is only read, so each attempt starts from the same IV and data. An optional is
  // needed because an empty plaintext is a valid result: a packet holding just the 16-byte tag
  // opens to zero bytes.
  auto try_decrypt = [&](const ParticipantKeyHandler::KeySet& keys) -> std::optional<std::vector<uint8_t>> {
    std::vector<uint8_t> plain;
    if (CryptWithKeySet(CryptoDirection::kDecrypt, algorithm_, keys, packet.iv, packet.data, plain) != 0) {
      return std::nullopt;
    }
    return plain;
  };
  if (auto plaintext = try_decrypt(*key_set)) return std::move(*plaintext);
  RTC_LOG(LS_WARNING) << "DataPacketCryptor::Decrypt() failed with key_index " << key_index;
  // Reached only after the packet's own key set has failed. The same attempt is passed as a
  // callback, to be run on other key sets.
  auto plaintext = DecryptWithRatchet(*handler, key_set, key_index, key_provider_->Options().ratchet_window,
                                      try_decrypt, "DataPacketCryptor::Decrypt() successfully ratcheted to key_index=");
  if (plaintext) return std::move(*plaintext);
  return std::unexpected(RTCError(RTCErrorType::INTERNAL_ERROR, "DataPacketCryptor::Decrypt() failed"));
}

}  // namespace webrtc
