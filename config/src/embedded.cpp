/*
 * Gives typed views of data files that are linked in as byte arrays. Nothing is copied: the views
 * point at static data and stay valid for the whole run.
 */
#include "embedded.h"

#include <cstddef>

namespace zorv_lib::config::embedded {

// For the name settings this declares the array settings and its length settings_size. The extern
// is needed because a const at namespace scope is otherwise local to its own source file.
#define ZORV_EMBEDDED(name)              \
  extern const std::uint8_t name[];      \
  extern const std::size_t name##_size;
ZORV_EMBEDDED(permissions_app)
ZORV_EMBEDDED(permissions_core)
ZORV_EMBEDDED(permissions_window)
ZORV_EMBEDDED(permissions_plugins)
ZORV_EMBEDDED(permissions_own_plugins)
ZORV_EMBEDDED(capabilities_main)
ZORV_EMBEDDED(settings)
ZORV_EMBEDDED(icon_ico)
#undef ZORV_EMBEDDED

namespace {
std::string_view text(const std::uint8_t* data, std::size_t size) {
  // The length comes from the size symbol, so the data needs no terminating zero.
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

// The application's manifest first: the order in which the manifests are built.
std::vector<std::string_view> manifest_documents() {
  return {text(permissions_app, permissions_app_size), text(permissions_core, permissions_core_size),
          text(permissions_window, permissions_window_size), text(permissions_plugins, permissions_plugins_size),
          text(permissions_own_plugins, permissions_own_plugins_size)};
}

std::string_view capabilities_document() { return text(capabilities_main, capabilities_main_size); }
std::string_view settings_document() { return text(settings, settings_size); }
std::span<const std::uint8_t> icon_file() { return {icon_ico, icon_ico_size}; }

}  // namespace zorv_lib::config::embedded
