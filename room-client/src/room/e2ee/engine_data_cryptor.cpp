/*
 * Adapts the encryption manager to the engine's cryptor interface by forwarding to the shared data
 * packet functions. Sealing reads the latest key index from the key provider on each call, so a
 * key change takes effect with the next packet. Opening uses the index that came with the packet
 * instead.
 */
#include "room/e2ee/engine_data_cryptor.h"

#include "room/e2ee/data_packet_crypto.h"

namespace livekit::room::e2ee {

rtc_engine::EncryptionType EngineDataCryptor::encryption_type() const {
  // The manager's own type is reported only while data encryption is enabled; otherwise the engine
  // is told None, whatever the manager is set to.
  return manager_.is_data_encryption_enabled() ? manager_.encryption_type() : rtc_engine::EncryptionType::None;
}

std::expected<rtc_engine::EncryptedPayload, std::string> EngineDataCryptor::encrypt(
    const std::vector<uint8_t>& plaintext, const std::string& sender_identity) {
  const auto provider = manager_.key_provider();
  // Without a key provider, index 0 is used.
  const int32_t latest = provider ? provider->latest_key_index() : 0;
  auto r = DataPacketCrypto::encrypt(manager_, plaintext, sender_identity, static_cast<uint32_t>(latest));
  if (!r) return std::unexpected(r.error());
  return rtc_engine::EncryptedPayload{std::move(r->data), std::move(r->iv), r->key_index};
}

std::optional<std::vector<uint8_t>> EngineDataCryptor::decrypt(const std::vector<uint8_t>& data,
                                                               const std::vector<uint8_t>& iv, uint32_t key_index,
                                                               const std::string& sender_identity) {
  return handle_encrypted_data(manager_, data, iv, key_index, sender_identity);
}

std::shared_ptr<rtc_engine::DataPacketCryptor> engine_data_cryptor(const E2eeManager& manager) {
  if (!manager.has_options()) return nullptr;
  return std::make_shared<EngineDataCryptor>(manager);
}

}  // namespace livekit::room::e2ee
