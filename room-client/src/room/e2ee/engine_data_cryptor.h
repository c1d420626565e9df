#pragma once
// The room's encryption manager as the engine's data packet cryptor: published packets are
// sealed with the latest key index when the room encrypts its data, and encrypted packets that
// arrive are opened with the sender's key ring.
#include <memory>

#include "room/e2ee/manager.h"
#include "rtc_engine/data_packet_cryptor.h"

namespace livekit::room::e2ee {

class EngineDataCryptor : public rtc_engine::DataPacketCryptor {
 public:
  explicit EngineDataCryptor(E2eeManager manager) : manager_(std::move(manager)) {}

  rtc_engine::EncryptionType encryption_type() const override;
  std::expected<rtc_engine::EncryptedPayload, std::string> encrypt(const std::vector<uint8_t>& plaintext,
                                                                   const std::string& sender_identity) override;
  std::optional<std::vector<uint8_t>> decrypt(const std::vector<uint8_t>& data, const std::vector<uint8_t>& iv,
                                              uint32_t key_index, const std::string& sender_identity) override;

 private:
  E2eeManager manager_;
};

// The engine's cryptor for a room with this manager; null when the room has no encryption
// options (encrypted packets that arrive are then dropped by the engine).
std::shared_ptr<rtc_engine::DataPacketCryptor> engine_data_cryptor(const E2eeManager& manager);

}  // namespace livekit::room::e2ee
