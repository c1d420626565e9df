#include "protection/frame_sealing.h"

#include <cstring>

#include "protection/crypto.h"
#include "protection/frame_format.h"

namespace webrtc {

std::optional<std::vector<uint8_t>> SealFrame(int algorithm, std::span<const uint8_t> key,
                                              std::span<const uint8_t> frame, size_t header_size,
                                              std::span<const uint8_t> iv, uint8_t key_index, bool escape) {
  const auto header = frame.first(header_size);
  const auto payload = frame.subspan(header_size);
  const size_t sealed_size = AesGcmOutputSize(CryptoDirection::kEncrypt, payload.size());
  const size_t tail_size = sealed_size + iv.size() + kFrameTrailerSize;
  std::vector<uint8_t> out;
  if (!escape) {
    // Sealed straight into place behind the header.
    out.resize(header_size + tail_size);
    if (header_size > 0) std::memcpy(out.data(), header.data(), header_size);
    uint8_t* tail = out.data() + header_size;
    if (AesGcmCryptInto(CryptoDirection::kEncrypt, algorithm, key, iv, header, payload, tail) != 0) {
      return std::nullopt;
    }
    std::memcpy(tail + sealed_size, iv.data(), iv.size());
    tail[sealed_size + iv.size()] = static_cast<uint8_t>(iv.size());
    tail[sealed_size + iv.size() + 1] = key_index;
    return out;
  }
  std::vector<uint8_t> tail(tail_size);
  if (AesGcmCryptInto(CryptoDirection::kEncrypt, algorithm, key, iv, header, payload, tail.data()) != 0) {
    return std::nullopt;
  }
  std::memcpy(tail.data() + sealed_size, iv.data(), iv.size());
  tail[sealed_size + iv.size()] = static_cast<uint8_t>(iv.size());
  tail[sealed_size + iv.size() + 1] = key_index;
  out.reserve(header_size + tail_size + tail_size / 64 + 8);
  out.insert(out.end(), header.begin(), header.end());
  AppendEscaped(tail, out);
  return out;
}

std::optional<ReceivedFrameParts> SplitReceivedFrame(std::span<const uint8_t> frame, size_t header_size,
                                                     size_t iv_size, bool escaped) {
  if (header_size > frame.size()) return std::nullopt;
  ReceivedFrameParts parts;
  parts.header = frame.first(header_size);
  std::span<const uint8_t> rest = frame.subspan(header_size);
  if (escaped && HasEscapeSequence(rest)) {  // else unescaping would change nothing
    parts.unescaped = Unescape(rest);
    rest = parts.unescaped;
  }
  if (rest.size() < iv_size + kFrameTrailerSize) return std::nullopt;
  // The IV is read after emulation prevention is undone: a sender escapes the IV with the body.
  parts.iv = rest.subspan(rest.size() - kFrameTrailerSize - iv_size, iv_size);
  parts.ciphertext = rest.first(rest.size() - kFrameTrailerSize - iv_size);
  return parts;
}

std::optional<std::vector<uint8_t>> OpenFrame(int algorithm, std::span<const uint8_t> key,
                                              const ReceivedFrameParts& parts) {
  const size_t header_size = parts.header.size();
  // Shorter than its tag: nothing to authenticate, so nothing to open (and no empty buffer to
  // copy into).
  if (parts.ciphertext.size() < kAesGcmTagSize) return std::nullopt;
  std::vector<uint8_t> out(header_size + AesGcmOutputSize(CryptoDirection::kDecrypt, parts.ciphertext.size()));
  if (header_size > 0) std::memcpy(out.data(), parts.header.data(), header_size);
  if (AesGcmCryptInto(CryptoDirection::kDecrypt, algorithm, key, parts.iv, parts.header, parts.ciphertext,
                      out.data() + header_size) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace webrtc
