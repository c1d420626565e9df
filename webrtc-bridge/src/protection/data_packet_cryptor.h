#pragma once
// Encrypts and decrypts the application payload of data packets with the participants' keys:
// AES-GCM without additional data, a 12-byte IV of randomness, time and a counter.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <api/rtc_error.h>

#include "protection/key_provider.h"

namespace webrtc {

struct EncryptedPacket {
  std::vector<uint8_t> data;  // ciphertext followed by the 16-byte tag
  std::vector<uint8_t> iv;    // 12 bytes
  uint8_t key_index = 0;
};

class DataPacketCryptor {
 public:
  // `now_ms` is the monotonic clock in milliseconds (rtc::TimeMillis unless a test gives another).
  DataPacketCryptor(int algorithm, std::shared_ptr<KeyProvider> key_provider,
                    std::function<int64_t()> now_ms = {});

  std::expected<EncryptedPacket, RTCError> Encrypt(const std::string& participant_id, int key_index,
                                                   const std::vector<uint8_t>& plaintext);
  std::expected<std::vector<uint8_t>, RTCError> Decrypt(const std::string& participant_id,
                                                        const EncryptedPacket& packet);

 private:
  std::vector<uint8_t> MakeIv();

  const int algorithm_;
  const std::shared_ptr<KeyProvider> key_provider_;
  const std::function<int64_t()> now_ms_;
  std::mutex mutex_;
  uint32_t send_count_ = 0;
};

}  // namespace webrtc
