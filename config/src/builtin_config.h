#pragma once
// The publisher settings and the configuration record made from them.
#include <expected>
#include <string>
#include <string_view>

#include "zorv_lib/config/builtin_config.h"
#include "zorv_lib/config/folders.h"

namespace zorv_lib::config {

struct PublisherSettings {
  std::string identifier;
  std::string publisher;
  UpdaterSettings updater;
};

// The settings document, with the updater's endpoint and key overridden by the environment
// (ZORV_UPDATE_ENDPOINT, ZORV_UPDATE_PUBKEY) where set and not empty.
std::expected<PublisherSettings, std::string> read_publisher_settings(std::string_view document, const EnvLookup& env);

std::expected<BuiltInConfig, std::string> make_builtin_config(const PublisherSettings& settings,
                                                              std::string_view version);

}  // namespace zorv_lib::config
