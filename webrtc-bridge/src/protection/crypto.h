#pragma once
// The cryptographic primitives of media protection: AES-GCM with additional data (libgcrypt),
// HKDF-SHA256 and PBKDF2-HMAC-SHA256 (OpenSSL 3), and the operating system's random generator.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "protection/secret_bytes.h"

struct gcry_cipher_handle;

namespace webrtc {

enum class CryptoDirection { kEncrypt, kDecrypt };

// The only algorithm served.
inline constexpr int kAesGcm = 0;
inline constexpr size_t kAesGcmTagSize = 16;
inline constexpr size_t kAesGcmIvSize = 12;

// Seals or opens `input` with AES-GCM. Encryption writes ciphertext then the 16-byte tag; decryption
// expects that layout. Returns 0 on success, -1 for a bad key size or algorithm, -2 when the
// operation fails (a wrong tag included), -3 when a ciphertext is shorter than the tag.
int AesGcmCrypt(CryptoDirection direction, int algorithm, std::span<const uint8_t> key,
                std::span<const uint8_t> iv, std::span<const uint8_t> additional_data,
                std::span<const uint8_t> input, std::vector<uint8_t>& output);

// The same, writing to `output`, which has room for AesGcmOutputSize bytes.
int AesGcmCryptInto(CryptoDirection direction, int algorithm, std::span<const uint8_t> key,
                    std::span<const uint8_t> iv, std::span<const uint8_t> additional_data,
                    std::span<const uint8_t> input, uint8_t* output);
size_t AesGcmOutputSize(CryptoDirection direction, size_t input_size);

// One key's AES-GCM schedule for one direction, kept from call to call: a call only sets the IV,
// which is what makes small frames cheap. One thread at a time. Freeing it closes libgcrypt's
// handle, which wipes the schedule.
//
// libgcrypt rather than OpenSSL: each of OpenSSL 3's calls looks up its parameters by name, which
// for a frame of a few hundred bytes costs about as much as sealing it, and here its AES-GCM is
// also slower per byte. libgcrypt seals a 1 KiB frame in about two thirds of the time, with the
// same bytes (the tests check the two against each other).
class AesGcmContext {
 public:
  // AesGcmCryptInto's codes: -1 for a bad key size or algorithm, -2 when the cipher fails.
  static int Make(CryptoDirection direction, int algorithm, std::span<const uint8_t> key,
                  std::unique_ptr<AesGcmContext>& out);
  ~AesGcmContext();
  AesGcmContext(const AesGcmContext&) = delete;
  AesGcmContext& operator=(const AesGcmContext&) = delete;

  // AesGcmCryptInto with this context's key and direction.
  int CryptInto(std::span<const uint8_t> iv, std::span<const uint8_t> additional_data,
                std::span<const uint8_t> input, uint8_t* output);

 private:
  AesGcmContext(CryptoDirection direction, gcry_cipher_handle* handle) : direction_(direction), handle_(handle) {}
  const CryptoDirection direction_;
  gcry_cipher_handle* const handle_;
};

// The contexts of one key, one per direction, made on first use and freed (wiped) with their
// owner. Callers always pass the same key. A caller that finds a direction's context in use on
// another thread works on a context of its own for that call rather than wait for the other's
// frame.
class AesGcmKeyContexts {
 public:
  int CryptInto(CryptoDirection direction, int algorithm, std::span<const uint8_t> key,
                std::span<const uint8_t> iv, std::span<const uint8_t> additional_data,
                std::span<const uint8_t> input, uint8_t* output);

 private:
  struct Slot {
    std::mutex mutex;
    std::unique_ptr<AesGcmContext> context;
  };
  Slot slots_[2];
};

// Key derivation selectors of KeyProviderSettings::key_derivation.
inline constexpr int kKeyDerivationPbkdf2 = 0;
inline constexpr int kKeyDerivationHkdf = 1;

// Derives bit_count / 8 bytes from `material` salted with `salt`. HKDF-SHA256 uses 128 zero bytes
// of info; PBKDF2-HMAC-SHA256 100000 iterations. Returns 0, -1 when the derivation fails, -2 for
// an unknown selector. `out` is written only on success.
int DeriveBytes(int selector, std::span<const uint8_t> material, std::span<const uint8_t> salt,
                unsigned bit_count, SecretBytes& out);

// A 32-bit value from the operating system's cryptographic random generator.
uint32_t RandomU32();

// Raw forms, used by DeriveBytes and by tests against published vectors.
bool HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                std::span<const uint8_t> info, std::span<uint8_t> out);
bool Pbkdf2Sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                  unsigned iterations, std::span<uint8_t> out);

}  // namespace webrtc
