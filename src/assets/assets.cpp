#include "assets/assets.h"

#include "assets/table.h"

namespace zorv_lib::assets {

std::optional<std::vector<std::uint8_t>> asset_get(std::string_view key) {
  return detail::table_get(detail::embedded_table(), key);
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
