#pragma once
// Sealing and opening one frame in the encrypted-frame layout, without state: the per-frame work
// of the frame cryptor, in one output buffer.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protection/crypto.h"

namespace webrtc {

// The key a frame is sealed or opened with, and, when given, the contexts kept for that key: a
// caller's own context for the direction (used alone, by one thread at a time), else the key
// set's.
struct FrameKey {
  int algorithm;
  std::span<const uint8_t> key;
  AesGcmKeyContexts* contexts = nullptr;
  AesGcmContext* context = nullptr;

  int CryptInto(CryptoDirection direction, std::span<const uint8_t> iv, std::span<const uint8_t> additional_data,
                std::span<const uint8_t> input, uint8_t* output) const;
};

// header (frame[0, header_size) in the clear, authenticated) | ciphertext and tag | IV | IV length,
// key index; body, IV and trailer escaped when `escape`. Nothing when sealing fails.
std::optional<std::vector<uint8_t>> SealFrame(int algorithm, std::span<const uint8_t> key,
                                              std::span<const uint8_t> frame, size_t header_size,
                                              std::span<const uint8_t> iv, uint8_t key_index, bool escape);
// The same into `buffer`, which is grown as needed and never shrunk so that one buffer serves
// frame after frame: the sealed frame is the returned prefix of it.
std::optional<std::span<const uint8_t>> SealFrameInto(const FrameKey& key, std::span<const uint8_t> frame,
                                                      size_t header_size, std::span<const uint8_t> iv,
                                                      uint8_t key_index, bool escape, std::vector<uint8_t>& buffer);

// A received frame taken apart: header, IV and ciphertext (with tag), emulation prevention undone.
struct ReceivedFrameParts {
  std::span<const uint8_t> header;
  std::span<const uint8_t> iv;
  std::span<const uint8_t> ciphertext;
  std::vector<uint8_t> unescaped;  // backs iv and ciphertext when escaping was undone
};

// Nothing when the frame is too short for header, IV and frame trailer. `unescape_buffer`, when
// given, backs iv and ciphertext instead of the parts' own vector, so that one buffer serves
// frame after frame.
std::optional<ReceivedFrameParts> SplitReceivedFrame(std::span<const uint8_t> frame, size_t header_size,
                                                     size_t iv_size, bool escaped,
                                                     std::vector<uint8_t>* unescape_buffer = nullptr);

// Header followed by the plaintext, or nothing when the key does not open the frame.
std::optional<std::vector<uint8_t>> OpenFrame(int algorithm, std::span<const uint8_t> key,
                                              const ReceivedFrameParts& parts);
// The same into `buffer`, as SealFrameInto.
std::optional<std::span<const uint8_t>> OpenFrameInto(const FrameKey& key, const ReceivedFrameParts& parts,
                                                      std::vector<uint8_t>& buffer);

}  // namespace webrtc
