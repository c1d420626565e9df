#include <QDir>

#include <cstdio>
#include <cstdlib>

#include "assets/assets.h"
#include "ipc/commands.h"
#include "lib/commands.h"
#include "lib/desktop_state.h"
#include "lib/log.h"
#include "local_storage/local_storage_commands.h"
#include "media/media_commands.h"
#include "saving/saving.h"
#include "secrets/session_secrets.h"
#include "web_login/web_login.h"
#include "lib/shell.h"
#include "zorv_desktop/xdg_entries.h"
#include "zorv_lib/config/context.h"
#include "zorv_rt/check.h"
#include "zorv_rt/runtime.h"

namespace zorv_lib {
namespace {

ShellContext shell_context(const config::AppContext& ctx) {
  ShellContext shell;
  shell.identifier = ctx.config().identifier;
  if (auto folders = ctx.folders())
    shell.folders = port::AppFolders{folders->config, folders->data, folders->local_data, folders->cache};
  shell.page_policy = [&ctx](std::string_view key, std::vector<std::uint8_t>& page) {
    auto policy = ctx.page_policy(key, std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
    page.assign(policy.page_text.begin(), policy.page_text.end());
    return policy.header;
  };
  if (const auto& icon = ctx.default_window_icon()) {
    shell.icon_rgba = icon->rgba;
    shell.icon_width = icon->width;
    shell.icon_height = icon->height;
  }
  shell.version = ctx.identity().version.to_string();
  return shell;
}

// The shared asynchronous runtime, made when the first task needs it.
zorv_rt::Runtime& runtime() {
  static zorv_rt::Runtime rt;
  return rt;
}

boost::asio::awaitable<void> command_task(std::function<void()> body) {
  body();
  co_return;
}

// Started and let go: the command answers through its responder.
void spawn_task(std::function<void()> task) { runtime().spawn(command_task(std::move(task)), "command"); }

}  // namespace

zorv_rt::Runtime& shared_runtime() { return runtime(); }

int run(int argc, char** argv) {
  config::AssetTable assets{.get = assets::asset_get, .csp_hashes = assets::asset_csp_hashes, .iter = assets::asset_iter};
  static const config::AppContext ctx = config::build_context_thread(std::move(assets));
  static const ShellContext shell = shell_context(ctx);

  zorv_desktop::App app({.identifier = shell.identifier,
                         .on_second_instance = [](zorv_desktop::App& a, std::vector<std::string> args, std::string) {
                           on_second_instance(a, args);
                         }});
  register_plugins(app, shell.identifier);
  ZORV_CHECK(app.manage(std::make_shared<Desktop>()), "state for type 'zorv_lib::Desktop' is already being managed");
  auto dispatcher = std::make_shared<commands::Dispatcher>(spawn_task);
  ipc::register_ipc_commands(*dispatcher, [&app] { return app.try_state<ipc::IpcState>(); });
  media::register_commands(*dispatcher);
  saving::register_commands(*dispatcher, {.post = [&app](std::function<void()> task) { app.post(std::move(task)); }});
  web_login::register_commands(*dispatcher, [&app](std::function<void()> task) { app.post(std::move(task)); });
  local_storage::register_commands(*dispatcher, shell.folders ? shell.folders->local_data : std::filesystem::path());
  secrets::register_commands(*dispatcher, shell.identifier, [&app](const std::string& error) {
    app.emit_event(secrets::kStoreUnavailableEvent, error);
  });
  app.on_invoke([dispatcher](zorv_desktop::InvokeRequest request, zorv_desktop::Responder responder) {
    return dispatcher->invoke(std::move(request), std::move(responder));
  });
  app.set_access_gate([](std::string_view key, std::string_view label, std::string_view origin) -> std::optional<std::string> {
    auto verdict = ctx.access().check(key, label, origin);
    if (verdict) return std::nullopt;
    return verdict.error();
  });
  app.on_setup([](zorv_desktop::App& a) { return setup_app(a, shell); });

  // The system hands "zorv:" addresses to the program through this entry.
  std::string exe = QDir(QString::fromLocal8Bit(argv[0])).absolutePath().toStdString();
  std::error_code ec;
  if (auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) exe = self.string();
  if (auto registered = zorv_desktop::register_url_scheme({shell.identifier, "Zorv", exe}, "zorv"); !registered)
    log("zorv_lib")->warn("the zorv: addresses could not be registered: {}", registered.error());

  return app.run(argc, argv);
}

}  // namespace zorv_lib
