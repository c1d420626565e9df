#pragma once
// Resolves the grants of the capability documents over the manifests into the tables the
// gate reads. A capability:
//   {"identifier": "main-window", "windows": ["main"], "webviews": [], "local": true,
//    "remote": ["http://127.0.0.1:14520/*"], "permissions": ["allow-call-connect", "core:default"]}
// A bare permission is the application's own ("__app-acl__"); "<manifest>:<id>" names another
// manifest's permission or set ("default" is the default set).
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "zorv_lib/config/permissions.h"

namespace zorv_lib::config {

struct ResolvedTables {
  CommandTable allowed;
  CommandTable denied;
  std::map<std::string, CommandScope, std::less<>> plugin_scopes;
};

std::expected<ResolvedTables, std::string> resolve_grants(const ManifestMap& manifests,
                                                          std::string_view capabilities_document);

}  // namespace zorv_lib::config
