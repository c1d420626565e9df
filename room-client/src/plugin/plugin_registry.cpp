/*
 * Keeps one process-wide map of named plugins behind a reader-writer lock and passes new tokens to
 * their C callbacks. Registering and unregistering change the map under the exclusive lock, while
 * a token notification copies the shared pointers under the shared lock and then works on that
 * copy. The last shared pointer to go closes the native libraries, so a plugin taken out during a
 * notification stays loaded until that notification lets go of it.
 */
#include "plugin/plugin_registry.h"

#include <dlfcn.h>

#include <mutex>

#include "zorv_rt/log.h"

namespace livekit::plugin {

Plugin::Plugin(void* library, std::vector<void*> dependencies, TokenCallback on_token)
    : library_(library), dependencies_(std::move(dependencies)), on_token_(on_token) {}

Plugin::~Plugin() {
  if (library_) ::dlclose(library_);
  for (void* dependency : dependencies_)
    if (dependency) ::dlclose(dependency);
}

PluginRegistry& PluginRegistry::instance() {
  static PluginRegistry registry;  // lives to the end of the process
  return registry;
}

std::vector<std::shared_ptr<Plugin>> PluginRegistry::snapshot() {
  auto& r = instance();
  std::shared_lock lock(r.lock_);
  std::vector<std::shared_ptr<Plugin>> out;
  out.reserve(r.plugins_.size());
  for (const auto& [name, plugin] : r.plugins_) out.push_back(plugin);
  return out;
}

void PluginRegistry::register_plugin(std::string name, std::shared_ptr<Plugin> plugin) {
  auto& r = instance();
  std::shared_ptr<Plugin> replaced;  // freed after the lock is let go
  std::unique_lock lock(r.lock_);
  // A new name gets an empty slot here, so the exchange yields null and nothing is freed.
  auto& slot = r.plugins_[std::move(name)];
  replaced = std::exchange(slot, std::move(plugin));
}

void PluginRegistry::unregister_plugin(const std::string& name) {
  auto& r = instance();
  // Declared before the lock and so destroyed after it: closing a library can run its unload code,
  // which would otherwise run with the registry locked.
  std::shared_ptr<Plugin> removed;
  std::unique_lock lock(r.lock_);
  if (auto it = r.plugins_.find(name); it != r.plugins_.end()) {
    removed = std::move(it->second);
    r.plugins_.erase(it);
  }
}

void notify_token(const std::string& url, const std::string& token) {
  // The callbacks run without the registry's lock: the snapshot holds the plugins alive.
  for (const auto& plugin : PluginRegistry::snapshot()) {
    auto callback = plugin->token_callback();
    if (!callback) continue;
    if (url.find('\0') != std::string::npos || token.find('\0') != std::string::npos) {
      zorv_rt::logger("livekit::plugin")->warn("a token or address with a NUL byte is not handed to a plugin");
      continue;
    }
    const std::string url_text = url, token_text = token;  // NUL-terminated copies, gone on return
    callback(url_text.c_str(), token_text.c_str());
  }
}

}  // namespace livekit::plugin
