/*
 * Looks up assets in a generated perfect-hash table. A key's hash picks a bucket, the bucket's
 * displacement pair turns two more hashes into a slot, and one comparison there decides.
 */
#include "assets/table.h"

#include <algorithm>

#include "assets/brotli_stream.h"

namespace zorv_lib::assets::detail {
namespace {

// Must match hash32() in gen_table.mjs.
std::uint32_t hash32(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 0x811c9dc5u ^ seed;
  for (const char c : key) {
    // The cast keeps bytes above 0x7f from being sign-extended, which would change the hash.
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x01000193u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

std::size_t perfect_hash_slot(const AssetTable& table, std::string_view key) {
  const auto n = static_cast<std::uint32_t>(table.entries.size());
  const std::uint32_t g = hash32(key, table.seed);
  const std::uint32_t f1 = hash32(key, table.seed ^ 0x9e3779b9u);
  const std::uint32_t f2 = hash32(key, table.seed ^ 0x7f4a7c15u);
  const Displacement& d = table.displacements[g % table.displacements.size()];
  // The sum wraps at 32 bits before the modulo, so the generator has to wrap in the same way to
  // arrive at the same slot.
  return (f1 * d.d1 + f2 + d.d2) % n;
}

const AssetEntry* table_find(const AssetTable& table, std::string_view key) {
  // Either size is a divisor in perfect_hash_slot and must not be zero.
  if (table.entries.empty() || table.displacements.empty()) return nullptr;
  const AssetEntry& entry = table.entries[perfect_hash_slot(table, key)];
  // An unknown key also hashes to some slot, so only this comparison tells it apart.
  if (std::string_view(entry.path, entry.path_length) != key) return nullptr;
  return &entry;
}

std::optional<std::vector<std::uint8_t>> table_get(const AssetTable& table, std::string_view key) {
  const AssetEntry* entry = table_find(table, key);
  if (!entry) return std::nullopt;
  return brotli_decompress(std::span(entry->data, entry->data_length));
}

std::vector<std::string_view> table_csp_hashes(const AssetTable& table, std::string_view key) {
  std::vector<std::string_view> hashes;
  const auto page = std::ranges::find(table.pages, key, &PageHashes::key);
  // A page that is not listed gives an empty list, just like one without hashes.
  if (page != table.pages.end()) hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  return hashes;
}

std::vector<std::string_view> table_csp_style_hashes(const AssetTable& table, std::string_view) {
  return {table.global_hashes.begin(), table.global_hashes.end()};
}

}  // namespace zorv_lib::assets::detail
