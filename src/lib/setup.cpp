#include <QCoreApplication>
#include <QMessageBox>
#include <QWebEngineNewWindowRequest>
#include <QScreen>
#include <QWebEngineView>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/service.h"
#include "key_capture/shortcuts.h"
#include "lib/log.h"
#include "lib/main_window.h"
#include "lib/memory_settings.h"
#include "lib/shell.h"
#include "lib/tray.h"
#include "lib/windows.h"
#include "local_storage/rewrite.h"
#include "network/network_watcher.h"
#include "webview_menu/context_menu.h"
#include "zorv_desktop/xdg_entries.h"
#include "media/local_server.h"
#include "media/media_commands.h"
#include "media/sync_scheme.h"
#include "media/sync_request.h"
#include "port/port.h"
#include "zorv_rt/runtime.h"

namespace zorv_lib {
namespace {

using zorv_desktop::App;

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string browser_arguments(const std::optional<port::AppFolders>& folders) {
  std::string args(kBrowserArguments);
  if (folders && !folders->local_data.empty())
    if (auto tag = read_text(folders->local_data / "webview-language"); tag && is_language_tag(*tag))
      args += language_arguments(*tag);
  return args;
}

// The engine reads its flags when the first webview is made, which happens right after this.
void hand_browser_arguments_to_engine(const std::string& args) {
  std::string flags = args;
  if (const char* existing = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"); existing && *existing)
    flags = std::string(existing) + " " + flags;
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

// The environment the engine's processes start with while the first webview is made (the
// engine starts the processes that its pages' processes are forked from then), and only then:
// what the program starts later gets its own. The C library gives each thread that allocates
// an arena of its own, up to eight per core; the page's process, whose many threads (the
// compositor's, the script engine's compilers) allocate briefly and often, kept some 15 MiB
// of freed memory in them. Two arenas keep that small. Its threshold for giving an allocation
// pages of its own also climbs with every large block freed, after which large blocks stay in
// the heap once freed: kept at 32 KiB (the program's own, see memory_settings.h), the page's
// process is about 5 MiB smaller at the sign-in form. A value set from outside stands.
class EngineProcessEnvironment {
 public:
  EngineProcessEnvironment() {
    for (auto& [name, value, set] : settings_) {
      set = !std::getenv(name);
      if (set) ::setenv(name, value, 1);
    }
  }
  ~EngineProcessEnvironment() {
    for (auto& [name, value, set] : settings_)
      if (set) ::unsetenv(name);
  }
  EngineProcessEnvironment(const EngineProcessEnvironment&) = delete;
  EngineProcessEnvironment& operator=(const EngineProcessEnvironment&) = delete;

 private:
  struct Setting {
    const char* name;
    const char* value;
    bool set;
  };
  Setting settings_[3] = {{"MALLOC_ARENA_MAX", "2", false},
                          {"MALLOC_MMAP_THRESHOLD_", kSmallHeapThresholdText, false},
                          {"MALLOC_TRIM_THRESHOLD_", kSmallHeapThresholdText, false}};
};

void port_taken_dialog(App& app, std::uint16_t port, const std::error_code& error) {
  log("zorv_lib")->error("the port {} is taken: {}", port, net::describe(error));
  auto* box = new QMessageBox(QMessageBox::Critical, "Zorv", QString::fromStdString(port::port_taken_text(port)),
                              QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, [&app](int) { app.exit(1); });
  box->open();
}

void fit_to_monitor(QWidget& window) {
  auto* screen = window.screen();
  if (!screen) return;
  auto size = screen->size();  // logical pixels
  if (auto fitted = fit_main_window(size.width(), size.height())) {
    window.resize(fitted->width, fitted->height);
    window.move(screen->availableGeometry().center() - window.rect().center());
  }
}

// The first address of a deep-link delivery goes to the page once the window is in front.
void on_deep_link(App& app, const zorv_desktop::Json& urls) {
  if (!urls.is_array() || urls.empty() || !urls[0].is_string()) return;
  show_main_window(app);
  app.emit_event("zorv://open", urls[0]);
}

// The colour of the splash, shown from the first frame on.
constexpr std::string_view kSplashBackground = "#0b0c0f";

void register_deep_links(const ShellContext& context) {
  auto schemes = context.deep_link_settings.value("desktop", zorv_desktop::Json::object()).value("schemes", zorv_desktop::Json::array());
  std::string exe = QCoreApplication::applicationFilePath().toStdString();
  for (const auto& scheme : schemes) {
    if (!scheme.is_string()) continue;
    if (auto registered = zorv_desktop::register_url_scheme({context.identifier, "Zorv", exe}, scheme.get<std::string>());
        !registered)
      log("zorv_lib")->warn("the {}: addresses could not be registered: {}", scheme.get<std::string>(), registered.error());
  }
}

}  // namespace

std::expected<void, std::string> setup_app(App& app, const ShellContext& context) {
  ipc::start_ipc_service(app, context.folders ? std::optional(context.folders->data) : std::nullopt, context.version,
                         shared_runtime().handle());
  // The link this start was opened with, for the page to ask for.
  auto current = std::make_shared<DeepLinkCurrent>();
  current->value.set(deep_link_in(context.deep_link_settings, app.args()));
  app.manage(current);
  register_deep_links(context);

  // Started again by its predecessor (an update, a restart), the program may find the kept port
  // still held while that one ends; the mark is not handed on to anything this one starts.
  const bool restarted = std::getenv(App::kRestartedVariable) != nullptr;
  ::unsetenv(App::kRestartedVariable);
  auto choice = port::choose_port(context.folders.value_or(port::AppFolders{}), {},
                                  restarted ? std::chrono::seconds(10) : std::chrono::seconds(0));
  if (auto* taken = std::get_if<port::TakenPort>(&choice)) {
    port_taken_dialog(app, taken->port, taken->error);
    return {};
  }
  auto& chosen = std::get<port::ChosenPort>(choice);
  std::uint16_t port = chosen.port;
  auto server = media::LocalServer::start(
      std::move(chosen.listener),
      {.port = port, .assets = media::embedded_asset_resolver(context.page_policy), .media = media::media_route()});
  if (!server) return std::unexpected(server.error());
  app.manage(std::shared_ptr<media::LocalServer>(std::move(*server)));

  auto local_origin = fmt::format("http://127.0.0.1:{}", port);
  app.set_event_filter([local_origin](std::string_view url) {
    return url.starts_with(local_origin) && (url.size() == local_origin.size() || url[local_origin.size()] == '/');
  });

  if (context.folders)
    local_storage::rewrite_local_storage(context.folders->local_data, local_storage::database_folder(context.folders->local_data), 1);
  std::vector<std::string> args = app.args();
  bool hidden = started_hidden(args);
  hand_browser_arguments_to_engine(browser_arguments(context.folders));
  std::optional<std::filesystem::path> config_folder;
  if (context.folders && !context.folders->config.empty()) config_folder = context.folders->config;
  auto saved_placement = config_folder ? read_placement(*config_folder) : std::nullopt;

  zorv_desktop::WindowOptions options{
      .label = "main",
      .url = local_origin,
      .title = "Zorv",
      .width = 1200,
      .height = 760,
      .min_width = 640,
      .min_height = 480,
      .center = true,
      .visible = !hidden,
      .decorations = false,
      .icon_rgba = context.icon_rgba,
      .icon_width = context.icon_width,
      .icon_height = context.icon_height,
      .storage_path = context.folders ? (context.folders->local_data / "webview").string() : std::string(),
      .user_script = media::media_cookie_script() + "\n" + snap_layout::page_script(snap_layout_options()),
      .background = std::string(kSplashBackground),
      .allow_navigation = [local_origin](const QUrl& url) { return same_origin(url, local_origin); },
      .on_new_window = [&app](zorv_desktop::WebWindow& opener, QWebEngineNewWindowRequest& request) {
        on_new_window(app, opener, request);
      },
  };
  watch_main_window(app, options, config_folder);
  auto window = [&] {
    EngineProcessEnvironment engine_environment;
    return app.create_window(std::move(options));
  }();
  if (!window) return std::unexpected(window.error());
  if (!saved_placement || !restore_placement(**window, *saved_placement)) fit_to_monitor(**window);
  adjust_context_menu(**window);
  auto sync_scheme = std::make_shared<media::SyncSchemeHandler>(local_origin);
  app.manage(sync_scheme);
  app.install_scheme_handler(std::string(media::kSyncScheme), sync_scheme.get());

  if (auto tray = build_tray(app, context.icon_rgba, context.icon_width, context.icon_height); !tray)
    return std::unexpected(tray.error());
  key_capture::install_global_shortcuts(app);
  network::start_network_watcher([&app] { app.emit_event("zorv://network", nullptr); });

  app.listen("deep-link://new-url", [&app](const zorv_desktop::Json& urls) { on_deep_link(app, urls); });
  return {};
}

void show_main_window(App& app) {
  app.post([&app] {
    if (auto* window = app.window("main")) window->bring_to_front();
  });
}

void on_second_instance(App& app, const ShellContext& context, const std::vector<std::string>& args) {
  if (app.has_plugin("deep-link"))
    if (auto link = deep_link_in(context.deep_link_settings, args)) {
      if (auto current = app.try_state<DeepLinkCurrent>()) current->value.set(*link);
      app.emit_native("deep-link://new-url", zorv_desktop::Json::array({*link}));
    }
  show_main_window(app);
}

}  // namespace zorv_lib
