// Tokens of paired programs and what is kept of them: only a SHA-256 hash, compared in
// constant time. A token never goes into a log line or an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib::ipc {

// Bytes from the operating system's random number generator.
std::vector<std::uint8_t> random_token_bytes(std::size_t count);

// "zorv_" and 32 random bytes in unpadded URL-safe base64: 48 characters.
std::string make_token();
// 16 lowercase hexadecimal digits from 8 random bytes.
std::string make_client_id();

// SHA-256 of the token's bytes as 64 lowercase hexadecimal digits.
std::string token_hash(std::string_view token);

// Equal length and equal bytes, looking at every byte whatever the first difference.
bool hashes_equal(std::string_view a, std::string_view b);

// Wall-clock milliseconds since 1970-01-01 UTC; 0 before that.
std::uint64_t now_millis();

std::string base64url_unpadded(const std::vector<std::uint8_t>& bytes);
// Standard-alphabet base64 in canonical form (padding, no stray bits); nothing otherwise.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace zorv_lib::ipc
