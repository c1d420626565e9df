/*
 * Derives the table of registered commands from the built-in permission manifests, taking each
 * command that a permission allows or denies. Manifests that do not parse stop the program.
 */
#include <string_view>

#include "embedded.h"
#include "manifests.h"
#include "zorv_lib/config/access.h"
#include "zorv_rt/check.h"

namespace zorv_lib::config {

DispatchTable DispatchTable::registered() {
  auto manifests = parse_manifests(embedded::manifest_documents());
  ZORV_CHECK(manifests.has_value(), "the built-in permission manifests do not parse");
  DispatchTable t;
  for (const auto& [name, m] : *manifests) {
    if (name == "core") continue;
    std::string_view plugin = name;
    // "core:window" is filed under "window", while a plugin without the prefix keeps its name.
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    // The lookup creates the entry, so the two plugins skipped next are still listed, with no
    // commands from this manifest.
    auto& commands = name == kAppManifest ? t.app_commands : t.plugins[std::string(plugin)];
    // Registered with a handler that answers nothing in this build.
    if (plugin == "zorv-auth" || plugin == "zorv-push") continue;
    for (const auto& [id, p] : m.permissions) {
      commands.insert(p.commands_allowed.begin(), p.commands_allowed.end());
      commands.insert(p.commands_denied.begin(), p.commands_denied.end());
    }
  }
  // Naming the key is enough to add this plugin with an empty command set.
  t.plugins["single-instance"];
  return t;
}

}  // namespace zorv_lib::config
