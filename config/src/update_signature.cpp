/*
 * Checks an update's bytes against a minisign signature file that arrives as base64.
 * verify_update_signature splits the decoded file with lines_of, checks its layout and key id, and
 * then verifies two Ed25519 signatures: one over the data and one that ties the trusted comment to
 * it. Every failure gives the same text, except a signature made with another key.
 */
#include "zorv_lib/config/update_signature.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base64.h"

namespace zorv_lib::config {
namespace {

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The lines of a signature file, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // A line end at the very end adds no empty line: "a\nb\n" gives two lines. The results are views
  // into the caller's buffer.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> verify_update_signature(const UpdateKey& key, std::string_view signature_base64,
                                                         std::span<const std::uint8_t> data) {
  // libsodium must be initialised before its other functions are used; a repeated call returns 1,
  // which is not a failure.
  if (sodium_init() < 0) return refuse(updater_text::kBadSignature);
  const auto file = base64_decode(signature_base64);
  if (!file) return refuse(updater_text::kBadSignature);
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) return refuse(updater_text::kBadSignature);
  const auto sig = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The fixed
  // offsets below rely on this check.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return refuse(updater_text::kBadSignature);
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !plain) return refuse(updater_text::kBadSignature);
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) return refuse(updater_text::kOtherKey);
  const std::uint8_t* signature = sig->data() + 10;

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const std::uint8_t> message = data;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself.
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    message = digest;
  }
  if (crypto_sign_verify_detached(signature, message.data(), message.size(), key.public_key.data()) != 0)
    return refuse(updater_text::kBadSignature);
  // The global signature covers the signature and the trusted comment.
  const auto comment = lines[2].substr(kTrusted.size());
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.public_key.data()) != 0)
    return refuse(updater_text::kBadSignature);
  return {};
}

}  // namespace zorv_lib::config
