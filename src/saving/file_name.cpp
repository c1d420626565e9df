#include <algorithm>

#include "media/asset_resolver.h"
#include "saving/saving.h"

namespace zorv_lib::saving {
namespace {

// Appends the UTF-8 of one code point and says whether it must become "_".
bool replaced(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|': return true;
    default: return c < 0x20 || (c >= 0x7f && c <= 0x9f);
  }
}

}  // namespace

std::string suggested_name(std::optional<std::string_view> header) {
  std::string decoded;
  if (header && std::ranges::all_of(*header, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }))
    decoded = media::percent_decode_lossy(*header);
  // Walk code points of the (now valid) UTF-8 text.
  std::string name;
  for (std::size_t i = 0; i < decoded.size();) {
    auto lead = static_cast<unsigned char>(decoded[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(decoded[i + k]) & 0x3F);
    if (replaced(c)) name.push_back('_');
    else name.append(decoded, i, len);
    i += len;
  }
  auto is_white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && is_white(name.back())) name.pop_back();
  // Leading dots would hide the file; a name of only dots and blanks becomes the default.
  std::size_t start = 0;
  while (start < name.size() && (is_white(name[start]) || name[start] == '.')) ++start;
  name.erase(0, start);
  return name.empty() ? "Zorv" : name;
}

}  // namespace zorv_lib::saving
