// Names the media type of a file from its first bytes, by a table of well-known signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zorv_lib::media {

std::optional<std::string_view> sniff_media_type(std::span<const std::uint8_t> bytes);

// The type by the text after the path's last "."; "text/html" for anything unknown.
std::string_view media_type_by_extension(std::string_view path);

}  // namespace zorv_lib::media
