// The layout of the asset table as the generator writes it, and the lookups over it. Internal to
// the assets library; the program uses assets.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorv_lib::assets::detail {

// One file: its request path and its brotli-compressed bytes.
struct AssetEntry {
  const char* path;
  std::uint64_t path_length;
  const std::uint8_t* data;
  std::uint64_t data_length;
};

// The displacement pair of one bucket of the perfect hash.
struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// Entries stand at the slot their key's perfect hash gives, so a lookup compares one key.
struct AssetTable {
  std::uint32_t seed;
  std::span<const AssetEntry> entries;
  std::span<const Displacement> displacements;
  std::span<const std::string_view> global_hashes;  // inline styles of every page
  std::span<const PageHashes> pages;
};

// The table built into the program (written by gen_table.mjs).
const AssetTable& embedded_table();

// The slot a key would occupy; the entry there holds the key or the key is not in the table.
std::size_t perfect_hash_slot(const AssetTable& table, std::string_view key);

const AssetEntry* table_find(const AssetTable& table, std::string_view key);
std::optional<std::vector<std::uint8_t>> table_get(const AssetTable& table, std::string_view key);
// The hashes of the inline scripts of the page `key`.
std::vector<std::string_view> table_csp_hashes(const AssetTable& table, std::string_view key);
// The hashes of the inline styles of every page (they apply to all of them).
std::vector<std::string_view> table_csp_style_hashes(const AssetTable& table, std::string_view key);

}  // namespace zorv_lib::assets::detail
