// Brotli decompression of one stored asset.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorv_lib::assets::detail {

// Bytes are fed and taken in steps of this size, so memory grows only with the output.
inline constexpr std::size_t kBrotliStep = 4096;

// The whole decompressed content, or nothing when the data is not one complete brotli stream
// (corrupt, truncated, or followed by stray bytes).
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace zorv_lib::assets::detail
