#pragma once
// Data packets and data track frames of an encrypted room, through the manager's data packet
// cryptor, with the same key rings as the media.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "room/e2ee/manager.h"

namespace livekit::room::e2ee {

struct EncryptedData {
  std::vector<uint8_t> data;
  std::vector<uint8_t> iv;
  uint32_t key_index = 0;
};

struct DataPacketCrypto {
  static std::expected<EncryptedData, std::string> encrypt(const E2eeManager& manager, const std::vector<uint8_t>& plaintext,
                                                           const std::string& identity, uint32_t key_index);
};

// The plaintext, or none (a failure writes one warning).
std::optional<std::vector<uint8_t>> handle_encrypted_data(const E2eeManager& manager, const std::vector<uint8_t>& data,
                                                          const std::vector<uint8_t>& iv, uint32_t key_index,
                                                          const std::string& sender_identity);

struct EncryptedFrame {
  std::vector<uint8_t> data;
  std::vector<uint8_t> iv;  // 12 bytes
  uint8_t key_index = 0;
};

class DataTrackEncryptionProvider {
 public:
  DataTrackEncryptionProvider(E2eeManager manager, std::string sender_identity)
      : manager_(std::move(manager)), sender_identity_(std::move(sender_identity)) {}
  std::expected<EncryptedFrame, std::string> encrypt(const std::vector<uint8_t>& payload) const;
  std::string debug() const;

 private:
  E2eeManager manager_;
  std::string sender_identity_;
};

class DataTrackDecryptionProvider {
 public:
  explicit DataTrackDecryptionProvider(E2eeManager manager) : manager_(std::move(manager)) {}
  std::expected<std::vector<uint8_t>, std::string> decrypt(const EncryptedFrame& frame,
                                                           const std::string& sender_identity) const;
  std::string debug() const;

 private:
  E2eeManager manager_;
};

}  // namespace livekit::room::e2ee
