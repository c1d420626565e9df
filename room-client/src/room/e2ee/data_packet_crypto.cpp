/*
 * Seals and opens byte payloads with the data packet cryptor that the encryption manager holds,
 * fetching it anew on each call. The two general functions do the work and turn cryptor failures
 * into an error text or an empty result. The data track providers wrap them: sealing picks the
 * latest key index and checks that the result fits a frame's narrower fields, and opening passes
 * the sender's identity along with the frame.
 */
#include "room/e2ee/data_packet_crypto.h"

#include <fmt/format.h>

#include "zorv_rt/log.h"

namespace livekit::room::e2ee {

std::expected<EncryptedData, std::string> DataPacketCrypto::encrypt(const E2eeManager& manager,
                                                                    const std::vector<uint8_t>& plaintext,
                                                                    const std::string& identity, uint32_t key_index) {
  auto cryptor = manager.data_packet_cryptor();
  if (!cryptor) return std::unexpected(std::string("DataPacketCryptor is not initialized"));
  auto r = cryptor->encrypt(identity, static_cast<int32_t>(key_index), plaintext);
  if (!r) return std::unexpected(fmt::format("Encryption failed: {}", r.error()));
  // The key index comes from the cryptor's result, not from the argument, so it names the key the
  // cryptor reports.
  return EncryptedData{std::move(r->data), std::move(r->iv), r->key_index};
}

std::optional<std::vector<uint8_t>> handle_encrypted_data(const E2eeManager& manager, const std::vector<uint8_t>& data,
                                                          const std::vector<uint8_t>& iv, uint32_t key_index,
                                                          const std::string& sender_identity) {
  auto cryptor = manager.data_packet_cryptor();
  // Without a cryptor the result is empty and nothing is logged; the warning below is for a failed
  // decryption.
  if (!cryptor) return std::nullopt;
  auto r = cryptor->decrypt(sender_identity, livekit_ffi::EncryptedPacketRecord{data, iv, key_index});
  if (!r) {
    zorv_rt::logger("livekit::room::e2ee::manager")
        ->warn("handle_encrypted_data error: {}", fmt::format("Decryption failed: {}", r.error()));
    return std::nullopt;
  }
  return std::move(*r);
}

std::expected<EncryptedFrame, std::string> DataTrackEncryptionProvider::encrypt(const std::vector<uint8_t>& payload) const {
  auto provider = manager_.key_provider();
  const int32_t key_index = provider ? provider->latest_key_index() : 0;
  // Checked while still signed: -1 cast to unsigned would become 4294967295. 0 and 255 pass, 256
  // is refused.
  if (key_index < 0 || key_index > 255) return std::unexpected(fmt::format("key index out of range: {}", key_index));
  auto r = DataPacketCrypto::encrypt(manager_, payload, sender_identity_, static_cast<uint32_t>(key_index));
  if (!r) return std::unexpected(r.error());
  if (r->iv.size() != 12) return std::unexpected(fmt::format("unexpected IV length: {}", r->iv.size()));
  // The cryptor's returned index is checked again because the cast below keeps only 8 bits: 256
  // would become 0 and name another key.
  if (r->key_index > 255) return std::unexpected(fmt::format("key index out of range: {}", r->key_index));
  return EncryptedFrame{std::move(r->data), std::move(r->iv), static_cast<uint8_t>(r->key_index)};
}

std::string DataTrackEncryptionProvider::debug() const {
  return fmt::format("DataTrackEncryptionProvider {{ manager: {}, sender_identity: \"{}\" }}", manager_.debug(),
                     sender_identity_);
}

std::expected<std::vector<uint8_t>, std::string> DataTrackDecryptionProvider::decrypt(
    const EncryptedFrame& frame, const std::string& sender_identity) const {
  auto r = handle_encrypted_data(manager_, frame.data, frame.iv, frame.key_index, sender_identity);
  // The detailed reason stays in the log; a missing cryptor and a failed decryption give the
  // caller this same text.
  if (!r) return std::unexpected(std::string("the E2EE manager could not decrypt the payload"));
  return std::move(*r);
}

std::string DataTrackDecryptionProvider::debug() const {
  return fmt::format("DataTrackDecryptionProvider {{ manager: {} }}", manager_.debug());
}

}  // namespace livekit::room::e2ee
