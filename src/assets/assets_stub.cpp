// Stand-in asset set until the web application's build produces the real table: one page.
#include "assets/assets.h"

namespace zorv_lib::assets {
namespace {
constexpr std::string_view kIndex =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zorv</title></head>"
    "<body><p>Zorv</p></body></html>";
}

std::optional<std::vector<std::uint8_t>> asset_get(std::string_view key) {
  if (key != "/index.html") return std::nullopt;
  return std::vector<std::uint8_t>(kIndex.begin(), kIndex.end());
}

std::vector<std::string_view> asset_csp_hashes(std::string_view) { return {}; }

void asset_iter(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) {
  visit("/index.html", std::span(reinterpret_cast<const std::uint8_t*>(kIndex.data()), kIndex.size()));
}

}  // namespace zorv_lib::assets
