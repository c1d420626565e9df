#pragma once
// The data files built into the library (see config/cmake/embed.cmake).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zorv_lib::config::embedded {

std::vector<std::string_view> manifest_documents();
std::string_view capabilities_document();
std::string_view settings_document();
std::span<const std::uint8_t> icon_file();

}  // namespace zorv_lib::config::embedded
