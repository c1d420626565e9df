/*
 * Makes random tokens and client ids, hashes tokens with SHA-256, compares the hashes, and
 * converts between bytes and base64. Tokens and ids draw on the same random source and differ in
 * length and text form. The encoder and the decoder are not a pair: one writes the URL alphabet
 * without padding, the other accepts only the standard alphabet with padding.
 */
#include "ipc/tokens.h"

#include <sys/random.h>

#include <chrono>
#include <stdexcept>

#include <openssl/evp.h>

#include "zorv_rt/check.h"

namespace zorv_lib::ipc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// Gives -1 for '=' as well, which is how the decoder refuses padding in the wrong place.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> random_token_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // Checked before the cast, since a negative count would wrap filled, and a zero would loop for
    // ever.
    ZORV_CHECK(n > 0, "the system's random number generator failed");
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string base64url_unpadded(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two give three, with the unused low bits zero: 0xFF
  // alone becomes "_w".
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

// Empty text decodes to an empty vector, not to nullopt, so a caller that needs data must check
// for it.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : base64_value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Refusing these leaves one accepted text for each byte sequence: "/w==" gives 0xFF, while
    // "/x==" leaves 0x1000 here and is refused.
    if (pad == 2 && (v & 0xFFFF) != 0) return std::nullopt;  // stray bits in the last character
    if (pad == 1 && (v & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::string make_token() { return "zorv_" + base64url_unpadded(random_token_bytes(32)); }

std::string make_client_id() {
  auto bytes = random_token_bytes(8);
  return hex(bytes.data(), bytes.size());
}

std::string token_hash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ZORV_CHECK(EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) == 1, "SHA-256 failed");
  return hex(digest, size);
}

// Differences are gathered over the full length, so the loop does not stop at the first one. Only
// unequal lengths return early, and token_hash gives 64 digits whatever the token.
bool hashes_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keeps the compiler from turning the loop into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

std::uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace zorv_lib::ipc
