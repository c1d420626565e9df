#pragma once
// Strict base64 (standard alphabet, padded).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib::config {

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace zorv_lib::config
