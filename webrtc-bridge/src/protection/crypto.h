#pragma once
// The cryptographic primitives of media protection, on OpenSSL 3: AES-GCM with additional data,
// HKDF-SHA256, PBKDF2-HMAC-SHA256 and the operating system's random generator.
#include <cstdint>
#include <span>
#include <vector>

#include "protection/secret_bytes.h"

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
