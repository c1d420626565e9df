#pragma once
// What the engine needs of the room's end-to-end encryption for data packets. The room hands
// one in when it encrypts; without one, packets go out in the clear and encrypted packets
// that arrive are dropped. The engine never sees keys, only this.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "rtc_engine/engine_error.h"

namespace livekit::rtc_engine {

struct EncryptedPayload {
  std::vector<uint8_t> data;
  std::vector<uint8_t> iv;
  uint32_t key_index = 0;
};

class DataPacketCryptor {
 public:
  virtual ~DataPacketCryptor() = default;
  // Whether published packets are encrypted now, and with which scheme (None: in the clear).
  virtual EncryptionType encryption_type() const = 0;
  // Encrypts an encoded payload as `sender_identity` with the current key.
  virtual std::expected<EncryptedPayload, std::string> encrypt(const std::vector<uint8_t>& plaintext,
                                                              const std::string& sender_identity) = 0;
  // The plaintext, or nothing when it cannot be decrypted (the cryptor logs why).
  virtual std::optional<std::vector<uint8_t>> decrypt(const std::vector<uint8_t>& data, const std::vector<uint8_t>& iv,
                                                      uint32_t key_index, const std::string& sender_identity) = 0;
};

}  // namespace livekit::rtc_engine
