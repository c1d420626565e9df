// Published vectors: RFC 5869 (HKDF-SHA256), RFC 7914 (PBKDF2-HMAC-SHA256), and McGrew and
// Viega's AES-GCM test cases (the ones NIST's GCM validation starts from).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "protection/crypto.h"
#include "test_frames.h"

namespace {

using namespace protection_test;
using webrtc::CryptoDirection;

// Both ends are included, so Range(0x00, 0x0c) yields 13 bytes. The counter is an int because a
// uint8_t would wrap from 0xff to 0 and the loop for Range(0xb0, 0xff) would never end.
Bytes Range(int from, int to) {
  Bytes out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

// Inputs are raw bytes while the expected output stays hex, so a mismatch prints in the form the
// vectors are published in.
struct HkdfCase {
  Bytes ikm, salt, info;
  std::string okm;
};

TEST(Hkdf, Rfc5869Vectors) {
  const HkdfCase cases[] = {
      {Bytes(22, 0x0b), Range(0x00, 0x0c), Range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The vector's own length decides how much output is requested: 84 hex digits ask for 42
    // bytes. SHA-256 yields 32 bytes a round, so that case needs two expand rounds and the 82-byte
    // case three.
    Bytes okm(c.okm.size() / 2);
    ASSERT_TRUE(webrtc::HkdfSha256(c.ikm, c.salt, c.info, okm));
    EXPECT_EQ(ToHex(okm), c.okm);
  }
}

TEST(Pbkdf2, Rfc7914Vector) {
  const std::string password = "passwd", salt = "salt";
  Bytes out(64);
  // The 64 bytes requested span two SHA-256 blocks, so the block counter of PBKDF2 is checked even
  // though the iteration count is 1.
  ASSERT_TRUE(webrtc::Pbkdf2Sha256({reinterpret_cast<const uint8_t*>(password.data()), password.size()},
                                   {reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}, 1, out));
  EXPECT_EQ(ToHex(out),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(DeriveBytes, UnknownSelectorFails) {
  webrtc::SecretBytes out;
  // The selector is checked through the return code and through the output, which must stay empty
  // so that a caller cannot pick up a partial key.
  EXPECT_EQ(webrtc::DeriveBytes(2, Bytes{1, 2, 3}, Bytes{4}, 128, out), -2);
  EXPECT_TRUE(out.empty());
  // The length argument counts bits: 256 gives the 32 bytes expected below. The same output object
  // is reused to show that the refusal before it left nothing behind.
  EXPECT_EQ(webrtc::DeriveBytes(webrtc::kKeyDerivationHkdf, Bytes{1, 2, 3}, Bytes{4}, 256, out), 0);
  EXPECT_EQ(out.size(), 32u);
}

// Every field is hex. The tag is kept apart as in the published tables, while AesGcmCrypt returns
// it appended to the ciphertext, so the tests join the two before comparing.
struct GcmCase {
  std::string key, iv, aad, plaintext, ciphertext, tag;
};

const GcmCase kGcmCases[] = {
    // Test case 2: zero key, zero block.
    {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    // Test case 4: AES-128 with additional data.
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    // Test case 16: AES-256 with additional data.
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, PublishedVectorsBothWays) {
  for (const auto& c : kGcmCases) {
    Bytes sealed, opened;
    ASSERT_EQ(webrtc::AesGcmCrypt(CryptoDirection::kEncrypt, 0, FromHex(c.key), FromHex(c.iv), FromHex(c.aad),
                                  FromHex(c.plaintext), sealed),
              0);
    EXPECT_EQ(ToHex(sealed), c.ciphertext + c.tag);
    // Decryption takes the ciphertext with its 16-byte tag still attached, exactly as encryption
    // returned it.
    ASSERT_EQ(webrtc::AesGcmCrypt(CryptoDirection::kDecrypt, 0, FromHex(c.key), FromHex(c.iv), FromHex(c.aad),
                                  sealed, opened),
              0);
    EXPECT_EQ(ToHex(opened), c.plaintext);
    // The last byte belongs to the tag, so this flip leaves the ciphertext intact and only the
    // authentication check can notice it.
    sealed.back() ^= 1;
    EXPECT_EQ(webrtc::AesGcmCrypt(CryptoDirection::kDecrypt, 0, FromHex(c.key), FromHex(c.iv), FromHex(c.aad),
                                  sealed, opened),
              -2);
  }
}

// A context kept for a key gives every call what a fresh one would: with other IVs, after a
// refused tag, after a refused IV, and it never serves another algorithm.
TEST(AesGcm, KeptContextsMatchFreshOnes) {
  for (const auto& c : kGcmCases) {
    const Bytes key = FromHex(c.key), aad = FromHex(c.aad), plain = FromHex(c.plaintext);
    // One set of contexts serves all three rounds of a vector, so whatever a call leaves behind is
    // carried into the next.
    webrtc::AesGcmKeyContexts contexts;
    // The published IV comes back in the third round, after a different IV and two refused tags.
    // State surviving from either would change the bytes.
    for (const Bytes& iv : {FromHex(c.iv), Bytes(12, 0x42), FromHex(c.iv)}) {
      Bytes fresh;
      ASSERT_EQ(webrtc::AesGcmCrypt(CryptoDirection::kEncrypt, 0, key, iv, aad, plain, fresh), 0);
      // CryptInto writes through a bare pointer and cannot grow the buffer, so the caller sizes it
      // first: plaintext plus 16 for sealing, sealed length minus 16 for opening.
      Bytes kept(fresh.size());
      ASSERT_EQ(contexts.CryptInto(CryptoDirection::kEncrypt, 0, key, iv, aad, plain, kept.data()), 0);
      EXPECT_EQ(ToHex(kept), ToHex(fresh));
      Bytes tampered = kept;
      tampered.back() ^= 1;
      Bytes opened(plain.size());
      // The refused tag sits between the sealing and the valid opening on purpose: a context
      // spoiled by the failure would make the next call fail.
      EXPECT_EQ(contexts.CryptInto(CryptoDirection::kDecrypt, 0, key, iv, aad, tampered, opened.data()), -2);
      ASSERT_EQ(contexts.CryptInto(CryptoDirection::kDecrypt, 0, key, iv, aad, kept, opened.data()), 0);
      EXPECT_EQ(ToHex(opened), c.plaintext);
    }
    Bytes out(plain.size() + 16);
    // Contexts for this key already exist under algorithm 0. Asking for algorithm 1 must still
    // give -1 and not be answered from them.
    EXPECT_EQ(contexts.CryptInto(CryptoDirection::kEncrypt, 1, key, FromHex(c.iv), aad, plain, out.data()), -1);
    EXPECT_EQ(contexts.CryptInto(CryptoDirection::kEncrypt, 0, key, Bytes{}, aad, plain, out.data()), -2);
    // Fifteen bytes cannot even hold the tag, which has a code of its own, -3, distinct from the
    // -2 of a tag that does not match.
    EXPECT_EQ(contexts.CryptInto(CryptoDirection::kDecrypt, 0, key, FromHex(c.iv), aad, Bytes(15, 0), out.data()), -3);
    // After three refusals in a row the same contexts must still produce the published bytes.
    ASSERT_EQ(contexts.CryptInto(CryptoDirection::kEncrypt, 0, key, FromHex(c.iv), aad, plain, out.data()), 0);
    EXPECT_EQ(ToHex(out), c.ciphertext + c.tag);
  }
}

// OpenSSL's AES-GCM as the reference: the same key, IV and additional data give the same bytes
// at every length around the cipher's blocks and its wider steps, both key sizes, with and
// without additional data, and each side opens what the other sealed.
Bytes OpenSslSeal(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int len = 0, more = 0;
  // Key and IV go in together, which relies on OpenSSL's default GCM IV length of 12 bytes, so
  // callers must pass 12-byte IVs. A key that is not 16 bytes long is read as a 32-byte one.
  EVP_EncryptInit_ex2(ctx, key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), key.data(), iv.data(), nullptr);
  // A null output pointer tells OpenSSL that the input is additional data, which has to come
  // before any plaintext. The count it leaves in len is overwritten by the next update.
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  // GCM adds no padding, so this writes no bytes, but it completes the tag and must therefore run
  // before the tag is fetched.
  EVP_EncryptFinal_ex(ctx, out.data() + len, &more);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(AesGcm, SealsAsOpenSslDoesAtEveryLength) {
  uint32_t seed = 7;
  const auto bytes = [&](size_t n) {
    Bytes b(n);
    // The multiplication wraps modulo 2^32, which is well defined for unsigned values. The top
    // byte is used because the low bits of such a generator repeat after short periods. With the
    // fixed seed, a failing case comes back on every run.
    for (auto& x : b) x = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    return b;
  };
  for (const size_t key_size : {16u, 32u}) {
    const Bytes key = bytes(key_size);
    // The contexts live across all 4 additional data sizes and 17 lengths, so each key size makes
    // 136 calls on one set, each with the IV of its case.
    webrtc::AesGcmKeyContexts contexts;
    for (const size_t aad_size : {0u, 1u, 10u, 17u}) {
      for (const size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 95u, 96u, 97u, 160u, 255u, 256u, 257u, 1024u, 1500u, 4099u}) {
        const Bytes iv = bytes(12), aad = bytes(aad_size), plain = bytes(n);
        const Bytes expected = OpenSslSeal(key, iv, aad, plain);
        // At n = 0 there is nothing to decrypt and the output pointer may be null, yet the tag
        // must still be verified.
        Bytes sealed(n + 16), opened(n);
        ASSERT_EQ(contexts.CryptInto(CryptoDirection::kEncrypt, 0, key, iv, aad, plain, sealed.data()), 0);
        EXPECT_EQ(ToHex(sealed), ToHex(expected)) << key_size << " " << aad_size << " " << n;
        ASSERT_EQ(contexts.CryptInto(CryptoDirection::kDecrypt, 0, key, iv, aad, expected, opened.data()), 0) << n;
        EXPECT_EQ(opened, plain) << n;
      }
    }
  }
}

TEST(AesGcm, ErrorCodes) {
  Bytes out;
  const Bytes iv(12, 0);
  // A key of 15 bytes and an unknown algorithm share the code -1, so a caller cannot tell the two
  // apart from the result.
  EXPECT_EQ(webrtc::AesGcmCrypt(CryptoDirection::kEncrypt, 0, Bytes(15, 1), iv, {}, Bytes{1}, out), -1);
  EXPECT_EQ(webrtc::AesGcmCrypt(CryptoDirection::kEncrypt, 1, Bytes(16, 1), iv, {}, Bytes{1}, out), -1);
  EXPECT_EQ(webrtc::AesGcmCrypt(CryptoDirection::kDecrypt, 0, Bytes(16, 1), iv, {}, Bytes(15, 0), out), -3);
  // An empty plaintext seals to the tag alone.
  ASSERT_EQ(webrtc::AesGcmCrypt(CryptoDirection::kEncrypt, 0, Bytes(16, 1), iv, {}, Bytes{}, out), 0);
  EXPECT_EQ(out.size(), 16u);
}

}  // namespace
