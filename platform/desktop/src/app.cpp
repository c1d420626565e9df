/*
 * Runs the Qt application from start to teardown, keeps its web and plain windows by label, and
 * routes page commands to the code that answers them. run makes the application object that post
 * and the windows depend on, and takes everything down again in a fixed order once the loop ends.
 * Exit requests and events for pages go through post, so they act later on the main loop. The web
 * windows share one engine profile, which must outlive them. A page command passes the access gate
 * first, then goes to a plugin or to the application's own handler.
 */
#include "zorv_desktop/app.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "single_instance.h"
#include "zorv_desktop/detached_process.h"
#include "zorv_desktop/window.h"

namespace zorv_desktop {

struct App::Impl {
  std::unique_ptr<QApplication> qapp;
  std::unique_ptr<SingleInstance> single_instance;
  // Owned, though a plain pointer: it is deleted by hand after the windows whose pages use it, at
  // the end of run or in the destructor.
  QWebEngineProfile* profile = nullptr;
  std::string profile_path;
};

App::App(AppOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

// The loops walk copies of the maps, so an entry erased while its window is being deleted
// (forget_window, forget_plain_window) cannot upset the iteration. After a full run the profile is
// already null and its delete does nothing.
App::~App() {
  for (auto& [label, window] : std::map(plain_windows_)) delete window;
  for (auto& [label, window] : std::map(windows_)) delete window;
  delete impl_->profile;
}

// A plugin with a known name replaces the earlier one in its place, so names stay unique and
// dispatch finds at most one match.
void App::plugin(Plugin plugin) {
  for (auto& existing : plugins_)
    if (existing.name == plugin.name) {
      existing = std::move(plugin);
      return;
    }
  plugins_.push_back(std::move(plugin));
}

bool App::has_plugin(std::string_view name) const {
  for (const auto& p : plugins_)
    if (p.name == name) return true;
  return false;
}

// Order matters throughout: attributes, environment and schemes come before the application
// object, the single-instance check before setup, and the teardown after the loop. Returns the
// loop's exit code, or 0 when another instance took over the start.
int App::run(int& argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, options_.share_gl_contexts);
  // The web engine makes its shared OpenGL context as the application is made, used or not:
  // without OpenGL in the display connection there is nothing to make it on. Not handed on to
  // the programs started later.
  const bool without_gl = !options_.share_gl_contexts && !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION");
  if (without_gl) qputenv("QT_XCB_GL_INTEGRATION", "none");
  // Qt WebEngine accepts custom schemes only before the application object is made. Host syntax
  // means URLs with a host but no port or user part; the secure flag lets pages of the scheme
  // count as a secure context.
  for (const auto& name : options_.page_schemes) {
    QWebEngineUrlScheme scheme(QByteArray::fromStdString(name));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
  }
  impl_->qapp = std::make_unique<QApplication>(argc, argv);
  if (without_gl) qunsetenv("QT_XCB_GL_INTEGRATION");
  // Closing the last window must not end the program; the loop ends through request_exit.
  QApplication::setQuitOnLastWindowClosed(false);
  // Read after QApplication was made, which takes the options meant for Qt out of argc and argv.
  args_.assign(argv, argv + argc);
  // Taken now: an update may swap the program's folder while it runs, and the restart must
  // start what is at the path it was started from, not follow the old file where it went.
  program_path_ = QCoreApplication::applicationFilePath().toStdString();

  if (options_.single_instance) {
    impl_->single_instance = std::make_unique<SingleInstance>(
        options_.identifier, [this](std::vector<std::string> args, std::string cwd) {
          if (options_.on_second_instance) options_.on_second_instance(*this, std::move(args), std::move(cwd));
        });
    // On a handover this process leaves before setup is scheduled, and neither the exit hook nor
    // the storage hook runs.
    if (impl_->single_instance->hand_over_or_listen(args_, QDir::currentPath().toStdString())) return 0;
  }

  if (setup_) {
    // Queued with no delay, so setup runs as soon as the loop has started and may use everything
    // that needs it. A failure ends the process on the spot: _Exit runs no destructors and flushes
    // no streams, hence the explicit flush.
    QTimer::singleShot(0, [this] {
      auto done = setup_(*this);
      if (!done) {
        std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
        std::fflush(stderr);
        std::_Exit(101);
      }
    });
  }
  int code = impl_->qapp->exec();
  // Called while the windows and the profile still exist, so the hook can still reach them.
  if (exit_hook_) exit_hook_();
  // The pages and the profile go while the loop's application still exists. The engine writes
  // what its pages stored (localStorage a few seconds late, by design) only as it ends, and it
  // ends with the application: the process must not go before that, or the last writes are lost.
  for (auto& [label, window] : std::map(plain_windows_)) delete window;
  for (auto& [label, window] : std::map(windows_)) delete window;
  delete impl_->profile;
  // Cleared so that the destructor does not delete the profile a second time.
  impl_->profile = nullptr;
  impl_->single_instance.reset();
  impl_->qapp.reset();
  // Comes last on purpose: the profile and the application are gone by now, so the engine no
  // longer writes to the storage folder.
  if (storage_released_hook_) storage_released_hook_();
  return code;
}

// Can be called from any thread. The task is queued even when the caller is on the main thread, so
// it never runs inside the call; without an application object it is dropped.
void App::post(std::function<void()> task) {
  auto* target = QCoreApplication::instance();
  if (!target) return;
  QMetaObject::invokeMethod(target, std::move(task), Qt::QueuedConnection);
}

void App::emit_event(std::string_view event, Json payload) { emit_event_text(event, payload.dump()); }

// The text must already be JSON, as the page parses it. Windows and their URLs are looked at when
// the task runs, not when the event is emitted: a window opened in between receives it, and a page
// that has since moved to a URL the filter refuses does not.
void App::emit_event_text(std::string_view event, std::string payload_json) {
  post([this, event = std::string(event), text = std::move(payload_json)] {
    for (auto& [label, window] : windows_)
      if (!event_filter_ || event_filter_(window->page_url())) window->send_event(event, text);
  });
}

// The label is looked up when the task runs; if no such window exists by then, the event is
// silently dropped.
void App::emit_event_to(std::string_view label, std::string_view event, Json payload) {
  post([this, label = std::string(label), event = std::string(event), text = payload.dump()] {
    auto* window = this->window(label);
    if (window && (!event_filter_ || event_filter_(window->page_url()))) window->send_event(event, text);
  });
}

// Docks that show counts (Unity, Plank, Dash to Dock, KDE) listen for this signal.
void App::set_badge(std::optional<std::uint64_t> count) {
  badge_ = count;
  auto message = QDBusMessage::createSignal("/app/zorv/badge", "com.canonical.Unity.LauncherEntry", "Update");
  QVariantMap properties;
  properties["count"] = static_cast<qint64>(count.value_or(0));
  properties["count-visible"] = count.has_value() && *count > 0;
  // Docks match the badge to a launcher by this URI, so the identifier must equal the launcher
  // entry's file name without ".desktop".
  message << QString::fromStdString("application://" + options_.identifier + ".desktop") << properties;
  QDBusConnection::sessionBus().send(message);
}

void App::exit(int code) { request_exit(code); }

// Starts the program again with the same arguments, then asks this process to exit. The exit is
// only queued, so success returns to the caller while the loop still runs.
std::expected<void, std::string> App::restart() {
  std::vector<std::string> args;
  for (const auto& arg : QCoreApplication::arguments().mid(1)) args.push_back(arg.toStdString());
  // Let go before the new process starts, which would otherwise find this instance and hand its
  // start over to it.
  impl_->single_instance.reset();
  ::setenv(kRestartedVariable, "1", 1);
  // The variable is set only around this call, so the new process inherits it and programs started
  // later do not.
  auto started = start_detached(program_path_, args);
  ::unsetenv(kRestartedVariable);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    // This process carries on after a failed start, so it has to listen for later starts again.
    impl_->single_instance = std::make_unique<SingleInstance>(
        options_.identifier, [this](std::vector<std::string> a, std::string cwd) {
          if (options_.on_second_instance) options_.on_second_instance(*this, std::move(a), std::move(cwd));
        });
    impl_->single_instance->hand_over_or_listen({}, QDir::currentPath().toStdString());
    return std::unexpected(std::string("the program could not be started again"));
  }
  exit(0);
  return {};
}

// The handler can keep the program running by returning true. It gets the code as given, so it can
// tell a request without one from an explicit 0; both end the loop with 0.
void App::request_exit(std::optional<int> code) {
  post([this, code] {
    if (exit_handler_ && exit_handler_(code)) return;
    QCoreApplication::exit(code.value_or(0));
  });
}

std::expected<WebWindow*, std::string> App::create_window(WindowOptions options) {
  if (windows_.contains(options.label)) return std::unexpected(fmt::format("a window labelled {} already exists", options.label));
  // The first window settles the profile for all later ones: with a storage path it is persistent,
  // with the cache in a subfolder; without one it is off the record. The path of a later window
  // has no effect.
  if (!impl_->profile) {
    if (options.storage_path.empty()) {
      impl_->profile = new QWebEngineProfile();
    } else {
      impl_->profile = new QWebEngineProfile(QStringLiteral("zorv"));
      impl_->profile->setPersistentStoragePath(QString::fromStdString(options.storage_path));
      impl_->profile->setCachePath(QString::fromStdString(options.storage_path + "/cache"));
    }
  }
  // Copied first, because options is moved into the window on the next line.
  auto label = options.label;
  auto* window = new WebWindow(*this, std::move(options), impl_->profile);
  // Closing a window deletes it, so look it up by label when needed rather than keeping the
  // pointer.
  window->setAttribute(Qt::WA_DeleteOnClose);
  windows_[label] = window;
  return window;
}

// Fails until the first create_window has made the profile. The profile does not take ownership of
// the handler, so the caller must keep it alive.
bool App::install_scheme_handler(const std::string& scheme, QWebEngineUrlSchemeHandler* handler) {
  if (!impl_->profile) return false;
  impl_->profile->installUrlSchemeHandler(QByteArray::fromStdString(scheme), handler);
  return true;
}

WebWindow* App::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

void App::forget_window(const std::string& label) { windows_.erase(label); }

// The label must be free among both the web and the plain windows.
std::expected<PlainWindow*, std::string> App::create_plain_window(PlainWindowOptions options) {
  if (windows_.contains(options.label) || plain_windows_.contains(options.label))
    return std::unexpected(fmt::format("a window labelled {} already exists", options.label));
  auto label = options.label;
  auto* window = new PlainWindow(*this, std::move(options));
  plain_windows_[label] = window;
  return window;
}

PlainWindow* App::plain_window(std::string_view label) const {
  auto it = plain_windows_.find(label);
  return it == plain_windows_.end() ? nullptr : it->second;
}

// The pointer is compared as well as the label, so a window that goes away late cannot remove a
// newer one registered under the same label.
void App::forget_plain_window(const std::string& label, const PlainWindow* window) {
  if (auto it = plain_windows_.find(label); it != plain_windows_.end() && it->second == window) plain_windows_.erase(it);
}

void App::listen(std::string event, std::function<void(const Json&)> handler) {
  native_listeners_[std::move(event)].push_back(std::move(handler));
}

// Handlers run at once on the caller's thread, in the order they were added, unlike the page
// events that go through post.
void App::emit_native(const std::string& event, const Json& payload) {
  auto it = native_listeners_.find(event);
  if (it == native_listeners_.end()) return;
  for (auto& handler : it->second) handler(payload);
}

// The gate sees the full name, plugin prefix included, and its refusal ends the call before any
// handler runs; with no gate set, every call passes.
void App::dispatch(InvokeRequest request, Responder responder) {
  std::string key = request.command;
  if (gate_)
    if (auto refusal = gate_(key, request.window_label, request.origin)) return responder.reject(*refusal);

  if (key.starts_with("plugin:")) {
    // For "plugin:window|start_dragging" the bar is at index 13, so the name is the 6 characters
    // from index 7, "window", and the command "start_dragging". Without a bar the rest is the name
    // and the command is empty.
    auto bar = key.find('|');
    std::string name = key.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string command = bar == std::string::npos ? "" : key.substr(bar + 1);
    const Plugin* plugin = nullptr;
    for (const auto& p : plugins_)
      if (p.name == name) plugin = &p;
    if (!plugin) return responder.reject(fmt::format("plugin {} not found", name));
    request.command = command;
    // The command must be listed by the plugin and also be taken by its handler. The handler gets
    // a copy of the responder, so this one can still reject when it returns false.
    if (!plugin->commands.contains(command) || !plugin->handle || !plugin->handle(*this, request, responder))
      responder.reject(fmt::format("Command {} not found", command));
    return;
  }
  if (!invoke_handler_ || !invoke_handler_(request, responder)) responder.reject(fmt::format("Command {} not found", key));
}

}  // namespace zorv_desktop
