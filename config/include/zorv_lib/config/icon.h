#pragma once
// The default window icon: decoded from the icon file built into the program.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorv_lib::config {

// RGBA, rows top to bottom, width × height × 4 bytes.
struct IconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct IconError {
  std::uint32_t code = 0;  // HRESULT-style code
  std::string message;
  // "the image cannot be loaded from the icon resources: <message> (0x<code>)"
  std::string to_string() const;
};

// The icon file (.ico) built into the program; empty when the build has none.
std::span<const std::uint8_t> embedded_icon_file();

// Decodes the entry of `ico` nearest to width × height (values of 0 or less mean 32) the
// way the system loads an icon resource: 32-bit colour with the AND mask as alpha when every
// alpha byte is 0; PNG entries decoded as they are. Scaled (nearest pixel) when no entry
// has the exact size.
std::expected<IconImage, IconError> decode_icon(std::span<const std::uint8_t> ico, int width, int height);

// decode_icon of the embedded file; on failure logs the warning and gives nothing.
std::optional<IconImage> load_default_window_icon(std::span<const std::uint8_t> ico, int width = 32,
                                                  int height = 32);

}  // namespace zorv_lib::config
