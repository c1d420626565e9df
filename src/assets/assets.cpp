#include "assets/assets.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "assets/table.h"

namespace zorv_lib::assets {
namespace {

// The compressed files lie in the program's read-only data, where every read maps their pages and
// they then stay counted in the program's memory for the rest of the run, though each is read
// only when the page asks for it (the largest, the crypto module, 1.6 MB). After each read the
// pages that lie wholly inside its bytes are unmapped again: the mapping is the program's file,
// never written, so the next read maps the same bytes back from the file's cache.
void unmap_read_pages(std::span<const std::uint8_t> bytes) {
#if defined(__linux__)
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + bytes.size()) / page * page;
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
#else
  (void)bytes;
#endif
}

}  // namespace

std::optional<std::vector<std::uint8_t>> asset_get(std::string_view key) {
  const detail::AssetTable& table = detail::embedded_table();
  auto bytes = detail::table_get(table, key);
  if (const detail::AssetEntry* entry = detail::table_find(table, key))
    unmap_read_pages(std::span(entry->data, entry->data_length));
  return bytes;
}

std::vector<std::string_view> asset_csp_hashes(std::string_view key) {
  return detail::table_csp_hashes(detail::embedded_table(), key);
}

std::vector<std::string_view> asset_csp_style_hashes(std::string_view key) {
  return detail::table_csp_style_hashes(detail::embedded_table(), key);
}

void asset_iter(const std::function<void(std::string_view key, std::span<const std::uint8_t> compressed)>& visit) {
  for (const detail::AssetEntry& entry : detail::embedded_table().entries) {
    visit(std::string_view(entry.path, entry.path_length), std::span(entry.data, entry.data_length));
  }
}

}  // namespace zorv_lib::assets
