// The web application's own files, built into the program and read-only for the whole run.
// Keys are request paths that begin with "/".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv_lib::assets {

// The entry's bytes decompressed anew, or nothing when no key equals `key` exactly or the
// stored data does not decompress.
std::optional<std::vector<std::uint8_t>> asset_get(std::string_view key);

// The global script and style hashes ("'sha256-…'") followed by those of the HTML page `key`.
std::vector<std::string_view> asset_csp_hashes(std::string_view key);
// Hash sources of the inline styles the pages carry.
std::vector<std::string_view> asset_csp_style_hashes(std::string_view key);

// Every entry (key and compressed bytes) in table order.
void asset_iter(const std::function<void(std::string_view key, std::span<const std::uint8_t> compressed)>& visit);

}  // namespace zorv_lib::assets
