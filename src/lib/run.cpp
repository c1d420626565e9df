// Before Qt: the call engine's headers use names that Qt's keyword macros take (emit, signals).
#include "calls/call_commands.h"
#include "calls/join_leave.h"
#include "pictures/picture_window_commands.h"

#include <QDir>
#include <QGuiApplication>
#include <QString>
#include <QtGlobal>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "assets/assets.h"
#include "media/sync_request.h"
#include "ipc/commands.h"
#include "key_capture/shortcuts.h"
#include "lib/commands.h"
#include "lib/descriptor_limit.h"
#include "lib/desktop_state.h"
#include "lib/display_watch.h"
#include "lib/exit.h"
#include "lib/exit_deadline.h"
#include "lib/log.h"
#include "lib/main_window.h"
#include "local_storage/local_storage_commands.h"
#include "local_storage/rewrite.h"
#include "media/media_commands.h"
#include "saving/saving.h"
#include "secrets/session_secrets.h"
#include "web_login/web_login.h"
#include "lib/shell.h"
#include "lib/termination_signals.h"
#include "zorv_lib/config/context.h"
#include "zorv_lib/config/scopes.h"
#include "zorv_rt/check.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace zorv_lib {
namespace {

// The status of a start that failed before the program could run (as a failed setup's).
constexpr int kFailedStartStatus = 101;

// The opener's rule for one call: the scopes of the grants that let this page call open_url,
// then the opener's own scope.
OpenUrlCheck open_url_check(const config::AppContext& ctx) {
  return [&ctx](const zorv_desktop::InvokeRequest& request, const std::string& url,
                const std::optional<std::string>& with_app) -> std::expected<void, std::string> {
    const auto& authority = ctx.authority();
    config::CommandScope scope;
    for (const auto* grant : authority.find_grants("plugin:opener|open_url", request.window_label, request.window_label,
                                                   config::classify_origin(request.origin)))
      if (grant->scope_ref)
        if (auto it = authority.command_scopes().find(*grant->scope_ref); it != authority.command_scopes().end()) {
          scope.allowed.insert(scope.allowed.end(), it->second.allowed.begin(), it->second.allowed.end());
          scope.denied.insert(scope.denied.end(), it->second.denied.begin(), it->second.denied.end());
        }
    std::optional<std::string_view> app;
    if (with_app) app = *with_app;
    return config::check_open_url(scope, authority.plugin_scope("opener"), url, app);
  };
}

ShellContext shell_context(const config::AppContext& ctx) {
  ShellContext shell;
  shell.identifier = ctx.config().identifier;
  shell.product_name = ctx.config().product_name.value_or("Zorv");
  if (auto settings = ctx.plugin_settings_json("deep-link"))
    shell.deep_link_settings = zorv_desktop::Json::parse(*settings, nullptr, false);
  if (auto settings = ctx.plugin_settings_json("updater"))
    shell.updater_settings = zorv_desktop::Json::parse(*settings, nullptr, false);
  shell.open_url_check = open_url_check(ctx);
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

// The web engine's sandbox refuses to start as root, and then the process dies before any window.
// A start as root (a desktop entry, a deep link, a service) runs without it, decided here before
// the engine reads its environment, so that every way of starting behaves the same. A value the
// caller set is left as it is.
void choose_sandbox() {
  if ((::getuid() != 0 && ::geteuid() != 0) || std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) return;
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  log("zorv_lib")->warn("running as root: the web engine's sandbox is turned off (QTWEBENGINE_DISABLE_SANDBOX=1)");
}

// Where OpenGL could only be the software rasteriser, the window and the engine draw without it
// (the engine then turns its GPU process off by itself). Decided before the application is made.
// True when the windows draw with OpenGL.
bool choose_drawing() {
  GraphicsFacts facts{
      .software_gl_forced = switch_is_on(std::getenv("LIBGL_ALWAYS_SOFTWARE")),
      .backend_chosen = std::getenv("QT_QUICK_BACKEND") || std::getenv("QSG_RHI_BACKEND"),
  };
#if defined(__linux__)
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
    if (entry.path().filename().string().starts_with("renderD")) facts.render_node = true;
  if (std::filesystem::exists("/dev/nvidia0", error)) facts.render_node = true;
#else
  facts.render_node = true;  // only Linux's device nodes are looked at
#endif
  if (draw_without_gl(facts)) {
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    log("zorv_lib")->info("no GPU to draw with: drawing without OpenGL");
  }
  return std::string_view(std::getenv("QT_QUICK_BACKEND") ?: "") != "software";
}

// The shared asynchronous runtime, made when the first task needs it. It is never destroyed: the
// program ends with _Exit, and where a library ends it with exit() (the toolkit, when the display
// goes), the runtime's destructor would wait for its workers, whatever holds them.
zorv_rt::Runtime& runtime() {
  static zorv_rt::Runtime& rt = *new zorv_rt::Runtime;
  return rt;
}

boost::asio::awaitable<void> command_task(std::function<void()> body) {
  body();
  co_return;
}

// Started and let go: the command answers through its responder.
void spawn_task(std::function<void()> task) { runtime().spawn(command_task(std::move(task)), "command"); }

// Until the main loop runs, a fatal error of the toolkit (no display to connect to, no platform
// plugin that loads) means the application could not be built: the program says so with the
// toolkit's reason and ends with the status of a failed start, instead of aborting.
QtMessageHandler toolkit_messages = nullptr;

void report_failed_start(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    toolkit_messages(type, context, message);
    return;
  }
  std::fprintf(stderr, "Zorv could not be started: %s\n", message.toLocal8Bit().constData());
  std::fflush(stderr);
  std::_Exit(kFailedStartStatus);
}

}  // namespace

zorv_rt::Runtime& shared_runtime() { return runtime(); }

int run(int argc, char** argv) {
  zorv_rt::init_logging();
  choose_sandbox();
  const bool gl = choose_drawing();
  raise_descriptor_limit();
  config::AssetTable assets{.get = assets::asset_get, .csp_hashes = assets::asset_csp_hashes,
      .csp_style_hashes = assets::asset_csp_style_hashes, .iter = assets::asset_iter};
  static const config::AppContext ctx = config::build_context_thread(std::move(assets));
  static const ShellContext shell = shell_context(ctx);

  // Drawn in software, nothing needs the shared OpenGL context, whose driver (the software
  // rasteriser with its shader compiler) would keep some 50 MiB resident.
  zorv_desktop::App app({.identifier = shell.identifier,
                         .on_second_instance = [](zorv_desktop::App& a, std::vector<std::string> args, std::string) {
                           on_second_instance(a, shell, args);
                         },
                         .share_gl_contexts = gl,
                         .page_schemes = {std::string(media::kSyncScheme)}});
  register_plugins(app, shell);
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
  auto call_engine = calls::program_call_engine(app, runtime().handle());
  calls::register_call_commands(*dispatcher, call_engine);
  pictures::register_picture_window_commands(*dispatcher, call_engine, app);
  install_desktop_commands(*dispatcher, app, shell);
  key_capture::install_key_commands(*dispatcher, app);
  app.on_invoke([dispatcher](zorv_desktop::InvokeRequest request, zorv_desktop::Responder responder) {
    return dispatcher->invoke(std::move(request), std::move(responder));
  });
  // Granted by the context's table; found or not by what is registered here.
  static const config::AccessGate gate(&ctx.authority(), dispatch_table_of(app));
  app.set_access_gate([](std::string_view key, std::string_view label, std::string_view origin) -> std::optional<std::string> {
    auto verdict = gate.check(key, label, origin);
    if (verdict) return std::nullopt;
    return verdict.error();
  });
  ExitOptions exit_options;
  exit_options.call_engine_started = [call_engine] { return call_engine->started(); };
  exit_options.leave_all_calls = [call_engine] { calls::leave_all_calls_blocking(*call_engine); };
  if (shell.folders) {
    // A rewrite the page asked for (the marker) is done once the webview has let go of its files.
    exit_options.local_storage_rewrite = [folder = shell.folders->local_data] {
      local_storage::rewrite_local_storage(folder, local_storage::database_folder(folder), 30);
    };
  }
  exit_options.exit_begins = [](int code) { begin_bounded_exit(code, "asked to exit"); };
  install_exit_handling(app, std::move(exit_options));
  exit_on_termination_signals(app);
  app.on_setup([](zorv_desktop::App& a) {
    // The application stands: from here on the toolkit's fatal errors are its own.
    qInstallMessageHandler(toolkit_messages);
    // The toolkit's status for a lost display.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
      watch_display([] { begin_bounded_exit(1, "the display is gone"); });
    return setup_app(a, shell);
  });

  toolkit_messages = qInstallMessageHandler(report_failed_start);

  int code = app.run(argc, argv);
  // Nothing left needs an orderly end: the windows and their storage are gone, and connections
  // of the local server or tasks of the runtime must not hold the process.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zorv_lib
