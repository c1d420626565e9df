#include "ipc/service.h"

#include "ipc/pipe_server.h"
#include "lib/log.h"
#include "lib/shell.h"
#include "zorv_desktop/window.h"

namespace zorv_lib::ipc {

AppsFile load_apps_file(const std::optional<std::filesystem::path>& data_folder) {
  AppsFile apps;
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

IpcHooks app_hooks(zorv_desktop::App& app) {
  IpcHooks hooks;
  hooks.emit_event = [&app](std::string_view event, Json payload) {
    app.post([&app, event = std::string(event), text = payload.dump()] {
      auto* window = app.window("main");
      if (window && window->page_url().starts_with("http://127.0.0.1:")) window->send_event(event, text);
    });
  };
  hooks.show_main_window = [&app] { show_main_window(app); };
  return hooks;
}

std::shared_ptr<IpcState> start_ipc_service(zorv_desktop::App& app, const std::optional<std::filesystem::path>& data_folder,
                                            std::string version, zorv_rt::Handle runtime) {
  IpcOptions options;
  options.version = std::move(version);
  auto state = std::make_shared<IpcState>(std::move(options), app_hooks(app), load_apps_file(data_folder));
  std::move(runtime.spawn(pipe_server(state, pipe_path()), "ipc pipe server")).detach();
  app.manage(state);
  return state;
}

}  // namespace zorv_lib::ipc
