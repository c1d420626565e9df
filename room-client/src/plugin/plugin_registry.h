#pragma once
// Room-client plugins: native libraries loaded into the process that want to hear of a room's new
// access token. One registry per process; nothing in this program registers a plugin, so in the
// program every snapshot is empty. (These are not the desktop framework's plugins.)
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace livekit::plugin {

// The plugin's "a new token for this server" entry point: server address, then the token.
using TokenCallback = void (*)(const char* url, const char* token);

class Plugin {
 public:
  // `library` and `dependencies` are handles from dlopen (null ones are skipped when freeing).
  Plugin(void* library, std::vector<void*> dependencies, TokenCallback on_token);
  ~Plugin();  // frees the library first, then each dependency in list order
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  TokenCallback token_callback() const { return on_token_; }

 private:
  void* library_;
  std::vector<void*> dependencies_;
  TokenCallback on_token_;
};

class PluginRegistry {
 public:
  // Copies of every registered plugin's handle, in name order; the registry is made on first use.
  static std::vector<std::shared_ptr<Plugin>> snapshot();
  // Adds (or replaces) a plugin under its name.
  static void register_plugin(std::string name, std::shared_ptr<Plugin> plugin);
  // Takes a plugin out; its libraries are freed once the last snapshot holding it is gone.
  static void unregister_plugin(const std::string& name);

 private:
  static PluginRegistry& instance();
  std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
};

// Hands a new token to every plugin that takes one, url first. A url or token with a NUL byte
// cannot be passed as a C text without changing it: such a plugin is skipped with a warning.
void notify_token(const std::string& url, const std::string& token);

}  // namespace livekit::plugin
