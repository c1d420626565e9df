#pragma once
// Checks an update package against the updater's key (minisign signatures).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zorv_lib/config/plugin_settings.h"

namespace zorv_lib::config {

// `signature_base64` is the release manifest's "signature": the base64 text of a minisign
// signature file. Refusals use the updater's texts: updater_text::kOtherKey when the key id
// differs, updater_text::kBadSignature when the signature (or its trusted comment) does not
// verify or cannot be read.
std::expected<void, std::string> verify_update_signature(const UpdateKey& key, std::string_view signature_base64,
                                                         std::span<const std::uint8_t> data);

}  // namespace zorv_lib::config
