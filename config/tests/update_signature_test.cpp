// Update packages are installed only with a signature of the update key.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "base64.h"
#include "zorv_lib/config/update_signature.h"

namespace zorv_lib::config {
namespace {

// A fresh key pair with a random 8-byte id, which writes its public key and signatures in
// minisign's text format. The tests thus need neither a stored secret key nor the minisign tool.
struct Signer {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<std::uint8_t, 8> id{};

  Signer() {
    // sodium_init returns 1 when the library is already set up, as for the second signer of a
    // test, so only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  // The updater's "pubkey" setting for this key.
  std::string pubkey_setting() const {
    // Two marker bytes, the 8-byte id and the 32-byte key make 42 bytes. They are base64 inside a
    // small text file, and the setting is that whole file in base64 again.
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), id.begin(), id.end());
    raw.insert(raw.end(), pk.begin(), pk.end());
    const std::string file = "untrusted comment: minisign public key: 0000000000000000\n" + base64_encode(raw) + "\n";
    return base64_encode(std::vector<std::uint8_t>(file.begin(), file.end()));
  }

  std::string sign(std::span<const std::uint8_t> data, bool prehash = true,
                   std::string trusted = "timestamp:1700000000\tfile:zorv.msi") const {
    // Declared outside the branch because `message` may point into it until the signing is done.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    std::span<const std::uint8_t> message = data;
    if (prehash) {
      crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
      message = digest;
    }
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    // "D" marks a signature over the 64-byte hash of the data, "d" one over the data itself. The
    // marker must agree with `prehash`, as it tells the verifier which of the two to check.
    std::vector<std::uint8_t> line = {'E', prehash ? std::uint8_t('D') : std::uint8_t('d')};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The second signature covers the first one followed by the trusted comment, which binds the
    // comment to this very package signature.
    std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), sk.data());
    const std::string file = "untrusted comment: signature from minisign secret key\n" + base64_encode(line) +
                             "\ntrusted comment: " + trusted + "\n" +
                             base64_encode(std::vector<std::uint8_t>(global.begin(), global.end())) + "\n";
    return base64_encode(std::vector<std::uint8_t>(file.begin(), file.end()));
  }
};

TEST(UpdateSignature, AcceptsOnlyTheUpdateKey) {
  const Signer publisher, stranger;
  const std::vector<std::uint8_t> package = {'M', 'S', 'I', 0, 1, 2, 3};
  auto key = parse_update_key(publisher.pubkey_setting());
  ASSERT_TRUE(key) << key.error();

  EXPECT_TRUE(verify_update_signature(*key, publisher.sign(package), package));
  EXPECT_TRUE(verify_update_signature(*key, publisher.sign(package, /*prehash=*/false), package));

  // The stranger's random id differs from the key's, which gives a message of its own, distinct
  // from a failed check.
  EXPECT_EQ(verify_update_signature(*key, stranger.sign(package), package).error(),
            "The signature was created with a different key than the one provided");
  auto tampered = package;
  // Flips the lowest bit of the last byte, so 3 becomes 2.
  tampered.back() ^= 1;
  EXPECT_EQ(verify_update_signature(*key, publisher.sign(package), tampered).error(),
            "The signature verification failed");
  // Same key id, other key: the signature does not verify.
  Signer impostor;
  // With the id copied, the ids no longer tell the two signers apart, so the refusal has to come
  // from the cryptographic check.
  impostor.id = publisher.id;
  EXPECT_EQ(verify_update_signature(*key, impostor.sign(package), package).error(), "The signature verification failed");
  // Text that is not a signature file gives the same message as a failed check.
  EXPECT_EQ(verify_update_signature(*key, "bm90IGEgc2lnbmF0dXJl", package).error(), "The signature verification failed");
}

TEST(UpdateSignature, TheTrustedCommentIsCoveredToo) {
  const Signer publisher;
  const std::vector<std::uint8_t> package = {1, 2, 3};
  auto key = parse_update_key(publisher.pubkey_setting());
  ASSERT_TRUE(key);
  // Takes off the outer base64 layer to reach the text of the file; the edited text is wrapped
  // again before it is verified.
  auto sig = base64_decode(publisher.sign(package));
  ASSERT_TRUE(sig);
  std::string text(sig->begin(), sig->end());
  // Package and first signature stay as they were, so only the second signature can reveal the
  // changed comment. The new name has the same 13 characters, which leaves the layout of the file
  // unchanged.
  text.replace(text.find("file:zorv.msi"), 13, "file:evil.msi");
  EXPECT_EQ(verify_update_signature(*key, base64_encode(std::vector<std::uint8_t>(text.begin(), text.end())), package)
                .error(),
            "The signature verification failed");
}

}  // namespace
}  // namespace zorv_lib::config
