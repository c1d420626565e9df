/*
 * Wraps libgcrypt for AES-GCM and OpenSSL for key derivation, and draws random numbers from the
 * kernel. The AES-GCM calls are layered: AesGcmCrypt sizes a vector and calls AesGcmCryptInto,
 * which makes a context for that one call, while AesGcmKeyContexts keeps a context per direction
 * and falls back on the one-call path when it is busy. Both paths end in AesGcmContext::CryptInto.
 * DeriveBytes picks HKDF or PBKDF2 and hands back key bytes only when the derivation succeeds.
 */
#include "protection/crypto.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <memory>

#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <rtc_base/logging.h>

#include "zorv_rt/check.h"

namespace webrtc {
namespace {

// The count is an input to the derived bytes, so two ends that share a password get the same key
// only with the same count.
constexpr unsigned kPbkdf2Iterations = 100000;

// Fetched on the first call and kept for the life of the process, as a fetch searches OpenSSL's
// providers. The static's initialisation is thread-safe; HkdfSha256 checks for null.
EVP_KDF* Hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// libgcrypt asks to be initialised before its first use; another user in the process (the
// secret service's client) may have done it already, which this leaves as it is.
bool GcryptReady() {
  // gcry_check_version also initialises the library. It returns null when the loaded libgcrypt is
  // older than the headers used here, and Make then returns -2.
  static const bool ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
  return ready;
}

}  // namespace

// Sealing 100 bytes needs 116 and opening 116 gives 100. Input shorter than the tag gives 0
// instead of wrapping the unsigned subtraction; CryptInto then reports -3.
size_t AesGcmOutputSize(CryptoDirection direction, size_t input_size) {
  if (direction == CryptoDirection::kEncrypt) return input_size + kAesGcmTagSize;
  return input_size >= kAesGcmTagSize ? input_size - kAesGcmTagSize : 0;
}

// Algorithm and key size are checked before libgcrypt is touched, so -1 means a bad argument and
// -2 a library failure. `out` is assigned only on success.
int AesGcmContext::Make(CryptoDirection direction, int algorithm, std::span<const uint8_t> key,
                        std::unique_ptr<AesGcmContext>& out) {
  if (algorithm != kAesGcm) {
    RTC_LOG(LS_ERROR) << "Unsupported algorithm.";
    return -1;
  }
  int cipher = 0;
  if (key.size() == 16) {
    cipher = GCRY_CIPHER_AES128;
  } else if (key.size() == 32) {
    cipher = GCRY_CIPHER_AES256;
  } else {
    RTC_LOG(LS_ERROR) << "Invalid AES-GCM key size.";
    return -1;
  }
  gcry_cipher_hd_t handle = nullptr;
  // The key schedule is made here, once; every call then only sets its IV.
  if (!GcryptReady() || gcry_cipher_open(&handle, cipher, GCRY_CIPHER_MODE_GCM, 0) != 0) {
    RTC_LOG(LS_ERROR) << "Failed to initialize AES-GCM context.";
    return -2;
  }
  if (gcry_cipher_setkey(handle, key.data(), key.size()) != 0) {
    // No context owns the handle yet, so it has to be closed by hand on this path.
    gcry_cipher_close(handle);
    RTC_LOG(LS_ERROR) << "Failed to initialize AES-GCM context.";
    return -2;
  }
  out.reset(new AesGcmContext(direction, handle));
  return 0;
}

// libgcrypt wipes the handle, key schedule included, when it closes it.
AesGcmContext::~AesGcmContext() { gcry_cipher_close(handle_); }

int AesGcmContext::CryptInto(std::span<const uint8_t> iv, std::span<const uint8_t> additional_data,
                             std::span<const uint8_t> input, uint8_t* output) {
  const bool encrypt = direction_ == CryptoDirection::kEncrypt;
  if (!encrypt && input.size() < kAesGcmTagSize) {
    RTC_LOG(LS_ERROR) << "Data too small for AES-GCM tag.";
    return -3;
  }
  // When opening, the tag sits behind the ciphertext: an input of 116 bytes has a body of 100 and
  // its tag at offset 100.
  const size_t body = encrypt ? input.size() : input.size() - kAesGcmTagSize;
  // Setting the IV starts a new message; the data is handed over in one piece, marked as the last.
  bool ok = !iv.empty() && gcry_cipher_reset(handle_) == 0 && gcry_cipher_setiv(handle_, iv.data(), iv.size()) == 0;
  // GCM takes the additional data after the IV and before the message, so this step cannot move
  // below the cipher call.
  if (ok && !additional_data.empty()) {
    ok = gcry_cipher_authenticate(handle_, additional_data.data(), additional_data.size()) == 0;
  }
  if (ok) ok = gcry_cipher_final(handle_) == 0;
  if (ok && encrypt) {
    ok = gcry_cipher_encrypt(handle_, output, body, input.data(), body) == 0 &&
         gcry_cipher_gettag(handle_, output + body, kAesGcmTagSize) == 0;
  } else if (ok) {
    // The plaintext is written before the tag is compared, so nobody may use `output` until this
    // function has returned 0.
    ok = gcry_cipher_decrypt(handle_, output, body, input.data(), body) == 0 &&
         gcry_cipher_checktag(handle_, input.data() + body, kAesGcmTagSize) == 0;
  }
  if (!ok) {
    // Clears whatever the failed operation wrote, which after a tag mismatch is unauthenticated
    // plaintext. Unlike a plain memset, the compiler does not drop OPENSSL_cleanse.
    OPENSSL_cleanse(output, AesGcmOutputSize(direction_, input.size()));
    RTC_LOG(LS_ERROR) << "Failed to perform AES-GCM operation.";
    return -2;
  }
  return 0;
}

// `key` is read only when a context is made. Once the slot holds one, its stored schedule decides,
// which is why callers must keep to one key per object.
int AesGcmKeyContexts::CryptInto(CryptoDirection direction, int algorithm, std::span<const uint8_t> key,
                                 std::span<const uint8_t> iv, std::span<const uint8_t> additional_data,
                                 std::span<const uint8_t> input, uint8_t* output) {
  Slot& slot = slots_[direction == CryptoDirection::kEncrypt ? 0 : 1];
  // The lock is held until return, so a slot's context serves one thread at a time. Each direction
  // has its own slot, so sealing does not block opening.
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  // Another algorithm is refused as before, never served by a context made for this one.
  if (!lock.owns_lock() || algorithm != kAesGcm) return AesGcmCryptInto(direction, algorithm, key, iv, additional_data, input, output);
  if (!slot.context) {
    // A failure is not kept: the next call reports it again.
    if (const int made = AesGcmContext::Make(direction, algorithm, key, slot.context); made != 0) return made;
  }
  return slot.context->CryptInto(iv, additional_data, input, output);
}

int AesGcmCryptInto(CryptoDirection direction, int algorithm, std::span<const uint8_t> key,
                    std::span<const uint8_t> iv, std::span<const uint8_t> additional_data,
                    std::span<const uint8_t> input, uint8_t* output) {
  std::unique_ptr<AesGcmContext> context;
  if (const int made = AesGcmContext::Make(direction, algorithm, key, context); made != 0) return made;
  return context->CryptInto(iv, additional_data, input, output);
}

int AesGcmCrypt(CryptoDirection direction, int algorithm, std::span<const uint8_t> key,
                std::span<const uint8_t> iv, std::span<const uint8_t> additional_data,
                std::span<const uint8_t> input, std::vector<uint8_t>& output) {
  output.resize(AesGcmOutputSize(direction, input.size()));
  const int result = AesGcmCryptInto(direction, algorithm, key, iv, additional_data, input, output.data());
  // An empty vector keeps a failed call's wiped buffer from passing for a result.
  if (result != 0) output.clear();
  return result;
}

bool HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                std::span<const uint8_t> info, std::span<uint8_t> out) {
  EVP_KDF* kdf = Hkdf();
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return false;
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. Without a salt the marker lands at index
  // 3 instead of 4. The entries hold pointers, not copies, so the buffers must live until the
  // derive call.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

bool Pbkdf2Sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                  unsigned iterations, std::span<uint8_t> out) {
  // An empty span may carry a null pointer; this gives OpenSSL a valid address to go with the zero
  // length.
  static const uint8_t kEmpty = 0;
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &kEmpty : password.data()),
                           static_cast<int>(password.size()), salt.empty() ? &kEmpty : salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(out.size()), out.data()) == 1;
}

int DeriveBytes(int selector, std::span<const uint8_t> material, std::span<const uint8_t> salt,
                unsigned bit_count, SecretBytes& out) {
  // The buffer's size sets how much is derived: 128 bits make 16 bytes. Working in a local leaves
  // the caller's old key in place when the derivation fails.
  SecretBytes derived(bit_count / 8);
  if (selector == kKeyDerivationHkdf) {
    // The info takes part in the derivation, so another length or content would give different
    // keys from the same material.
    static const std::array<uint8_t, 128> kInfo{};
    if (!HkdfSha256(material, salt, kInfo, derived)) {
      RTC_LOG(LS_ERROR) << "Failed to derive HkdfSha256 key from secret.";
      return -1;
    }
  } else if (selector == kKeyDerivationPbkdf2) {
    if (!Pbkdf2Sha256(material, salt, kPbkdf2Iterations, derived)) {
      RTC_LOG(LS_ERROR) << "Failed to derive AES key from password.";
      return -1;
    }
  } else {
    RTC_LOG(LS_ERROR) << "Invalid key derivation algorithm !";
    return -2;
  }
  out = std::move(derived);
  return 0;
}

uint32_t RandomU32() {
  uint32_t value = 0;
  auto* p = reinterpret_cast<uint8_t*>(&value);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked: after 3 of 4, the next round asks for 1 at
  // offset 3. A signal (EINTR) only causes a retry; other errors fail the check.
  while (got < sizeof value) {
    const ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else ZORV_CHECK(errno == EINTR, "the random generator failed");
  }
  return value;
}

}  // namespace webrtc
