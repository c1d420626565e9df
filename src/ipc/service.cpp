/*
 * Wires the program server to the desktop application: it loads the saved programs, builds the
 * hooks, creates the shared state and starts the server task. The server and the application each
 * hold the state. Hooks pass through with_app, which skips them once the application has dropped
 * its token.
 */
#include "ipc/service.h"

#include <mutex>

#include "ipc/pipe_server.h"
#include "lib/log.h"
#include "lib/shell.h"
#include "zorv_desktop/window.h"

namespace zorv_lib::ipc {

AppsFile load_apps_file(const std::optional<std::filesystem::path>& data_folder) {
  AppsFile apps;
  // Without a folder the path stays unset, so the list starts empty and later saves do nothing.
  if (!data_folder || data_folder->empty()) return apps;
  apps.path = *data_folder / "connected-apps.json";
  auto loaded = load_connected_apps(*apps.path);
  apps.list = std::move(loaded.apps);
  if (loaded.moved_aside)
    log("zorv_lib::ipc::auth")
        ->warn("connected-apps.json could not be read whole: kept {} programs, the file was moved to {}",
               apps.list.size(), loaded.moved_aside->string());
  return apps;
}

namespace {

// Connections run on after the application object is gone (the runtime ends later, at exit):
// the hooks reach the application only while it is there. The application owns the token;
// the hooks own only the flag the token clears when the application drops it.
struct AppPresence {
  std::mutex mutex;
  bool present = true;
};

struct AppPresenceToken {
  explicit AppPresenceToken(std::shared_ptr<AppPresence> p) : presence(std::move(p)) {}
  AppPresenceToken(const AppPresenceToken&) = delete;
  AppPresenceToken& operator=(const AppPresenceToken&) = delete;
  std::shared_ptr<AppPresence> presence;
  ~AppPresenceToken() {
    std::lock_guard lock(presence->mutex);
    presence->present = false;
  }
};

template <class Fn>
void with_app(AppPresence& presence, Fn&& fn) {
  // The lock is held while fn runs, so the token's destructor waits for a hook in progress. fn
  // must therefore not drop the token itself, as the mutex is not recursive.
  std::lock_guard lock(presence.mutex);
  if (presence.present) fn();
}

}  // namespace

IpcHooks app_hooks(zorv_desktop::App& app) {
  auto presence = std::make_shared<AppPresence>();
  app.manage(std::make_shared<AppPresenceToken>(presence));
  IpcHooks hooks;
  hooks.emit_event = [&app, presence](std::string_view event, Json payload) {
    with_app(*presence, [&] {
      // The event name and payload are copied into the posted task because the caller's view may
      // be gone when it runs. The window is looked up only then, and the event is dropped if the
      // window is missing or does not show the local page.
      app.post([&app, event = std::string(event), text = payload.dump()] {
        auto* window = app.window("main");
        if (window && window->page_url().starts_with("http://127.0.0.1:")) window->send_event(event, text);
      });
    });
  };
  hooks.show_main_window = [&app, presence] { with_app(*presence, [&] { show_main_window(app); }); };
  return hooks;
}

std::shared_ptr<IpcState> start_ipc_service(zorv_desktop::App& app, const std::optional<std::filesystem::path>& data_folder,
                                            std::string version, zorv_rt::Handle runtime) {
  IpcOptions options;
  options.version = std::move(version);
  // The saved programs are loaded before the server task starts, so the first connection can
  // already authenticate.
  auto state = std::make_shared<IpcState>(std::move(options), app_hooks(app), load_apps_file(data_folder));
  std::move(runtime.spawn(pipe_server(state, pipe_path()), "ipc pipe server")).detach();
  app.manage(state);
  return state;
}

}  // namespace zorv_lib::ipc
