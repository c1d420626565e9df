#include "protection/frame_sealing.h"

#include <cstring>

#include "protection/frame_format.h"

namespace webrtc {
namespace {

// At least `size` bytes of `buffer`: it only grows, so that frames of changing sizes through one
// buffer neither reallocate nor zero-fill it again.
uint8_t* Room(std::vector<uint8_t>& buffer, size_t size) {
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

}  // namespace

int FrameKey::CryptInto(CryptoDirection direction, std::span<const uint8_t> iv,
                        std::span<const uint8_t> additional_data, std::span<const uint8_t> input,
                        uint8_t* output) const {
  if (context != nullptr) return context->CryptInto(iv, additional_data, input, output);
  if (contexts != nullptr) return contexts->CryptInto(direction, algorithm, key, iv, additional_data, input, output);
  return AesGcmCryptInto(direction, algorithm, key, iv, additional_data, input, output);
}

std::optional<std::span<const uint8_t>> SealFrameInto(const FrameKey& key, std::span<const uint8_t> frame,
                                                      size_t header_size, std::span<const uint8_t> iv,
                                                      uint8_t key_index, bool escape, std::vector<uint8_t>& buffer) {
  const auto header = frame.first(header_size);
  const auto payload = frame.subspan(header_size);
  const size_t sealed_size = AesGcmOutputSize(CryptoDirection::kEncrypt, payload.size());
  const size_t tail_size = sealed_size + iv.size() + kFrameTrailerSize;
  // Sealed straight into place behind the header.
  uint8_t* out = Room(buffer, header_size + tail_size);
  if (header_size > 0) std::memcpy(out, header.data(), header_size);
  uint8_t* tail = out + header_size;
  if (key.CryptInto(CryptoDirection::kEncrypt, iv, header, payload, tail) != 0) return std::nullopt;
  std::memcpy(tail + sealed_size, iv.data(), iv.size());
  tail[sealed_size + iv.size()] = static_cast<uint8_t>(iv.size());
  tail[sealed_size + iv.size() + 1] = key_index;
  const std::span<const uint8_t> sealed(out, header_size + tail_size);
  if (!escape || !NeedsEscaping(sealed.subspan(header_size))) return sealed;
  // Two zeros followed by a byte of 3 or less: rare in ciphertext, so the escape pass and its
  // copy are only paid here.
  std::vector<uint8_t> escaped;
  escaped.reserve(header_size + tail_size + tail_size / 64 + 8);
  escaped.insert(escaped.end(), header.begin(), header.end());
  AppendEscaped(sealed.subspan(header_size), escaped);
  buffer.swap(escaped);
  return std::span<const uint8_t>(buffer);
}

std::optional<std::vector<uint8_t>> SealFrame(int algorithm, std::span<const uint8_t> key,
                                              std::span<const uint8_t> frame, size_t header_size,
                                              std::span<const uint8_t> iv, uint8_t key_index, bool escape) {
  std::vector<uint8_t> buffer;
  auto sealed = SealFrameInto(FrameKey{algorithm, key}, frame, header_size, iv, key_index, escape, buffer);
  if (!sealed) return std::nullopt;
  buffer.resize(sealed->size());  // the sealed frame is a prefix of the buffer
  return buffer;
}

std::optional<ReceivedFrameParts> SplitReceivedFrame(std::span<const uint8_t> frame, size_t header_size,
                                                     size_t iv_size, bool escaped,
                                                     std::vector<uint8_t>* unescape_buffer) {
  if (header_size > frame.size()) return std::nullopt;
  ReceivedFrameParts parts;
  parts.header = frame.first(header_size);
  std::span<const uint8_t> rest = frame.subspan(header_size);
  if (escaped && HasEscapeSequence(rest)) {  // else unescaping would change nothing
    std::vector<uint8_t>& unescaped = unescape_buffer != nullptr ? *unescape_buffer : parts.unescaped;
    UnescapeInto(rest, unescaped);
    rest = unescaped;
  }
  if (rest.size() < iv_size + kFrameTrailerSize) return std::nullopt;
  // The IV is read after emulation prevention is undone: a sender escapes the IV with the body.
  parts.iv = rest.subspan(rest.size() - kFrameTrailerSize - iv_size, iv_size);
  parts.ciphertext = rest.first(rest.size() - kFrameTrailerSize - iv_size);
  return parts;
}

std::optional<std::span<const uint8_t>> OpenFrameInto(const FrameKey& key, const ReceivedFrameParts& parts,
                                                      std::vector<uint8_t>& buffer) {
  const size_t header_size = parts.header.size();
  // Shorter than its tag: nothing to authenticate, so nothing to open (and no empty buffer to
  // copy into).
  if (parts.ciphertext.size() < kAesGcmTagSize) return std::nullopt;
  const size_t size = header_size + AesGcmOutputSize(CryptoDirection::kDecrypt, parts.ciphertext.size());
  uint8_t* out = Room(buffer, size);
  if (header_size > 0) std::memcpy(out, parts.header.data(), header_size);
  if (key.CryptInto(CryptoDirection::kDecrypt, parts.iv, parts.header, parts.ciphertext, out + header_size) != 0) {
    return std::nullopt;
  }
  return std::span<const uint8_t>(out, size);
}

std::optional<std::vector<uint8_t>> OpenFrame(int algorithm, std::span<const uint8_t> key,
                                              const ReceivedFrameParts& parts) {
  std::vector<uint8_t> buffer;
  auto opened = OpenFrameInto(FrameKey{algorithm, key}, parts, buffer);
  if (!opened) return std::nullopt;
  buffer.resize(opened->size());
  return buffer;
}

}  // namespace webrtc
