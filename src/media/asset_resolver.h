// Finds the web application's files for a request path: the fallbacks to ".html",
// "/index.html" and "index.html", the content type, and the policy of HTML pages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/body_file.h"

namespace zorv_lib::media {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The bytes are held once: a large entry (not a page) as a file that answers are sent from,
// any other in memory.
struct Asset {
  SharedBytes bytes;  // shared by every answer that sends this file, not copied per request; null for a file
  std::string content_type;
  std::optional<std::string> csp;  // only for HTML pages
  std::string key;                 // the table entry served (after the fallbacks)
  std::shared_ptr<const BodyFile> file;  // the bytes of a large entry
};

// Bytes of the table entry with exactly this key ("/index.html"), or nothing.
using AssetLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view key)>;
// The Content-Security-Policy value of the HTML page with this key; may fill nonces into
// the page's bytes.
using CspForPage = std::function<std::string(std::string_view key, std::vector<std::uint8_t>& page)>;
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// Each entry is decompressed once, on its first request, and kept with its content type (the
// whole set is small); HTML pages are copied per request only because `csp` may fill nonces in.
AssetResolver make_asset_resolver(AssetLookup lookup, CspForPage csp);

// The resolver over the embedded asset table.
AssetResolver embedded_asset_resolver(CspForPage csp);

// Percent-decodes, replacing bytes that are not UTF-8 with U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The table key of a candidate path: components split at "/" or "\", empty and "." ones
// skipped, joined with "/" after a leading "/".
std::string asset_key(std::string_view candidate);

}  // namespace zorv_lib::media
