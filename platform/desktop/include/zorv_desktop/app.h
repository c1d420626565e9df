// The desktop application: plugins in registration order, managed state, the command bridge
// with its gate, windows by label, events to pages and the Qt main loop.
//
// Threading: build and run on the main thread. post(), emit() and exit() may be called from
// any thread; everything else belongs to the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "zorv_desktop/invoke.h"
#include "zorv_desktop/plain_window.h"
#include "zorv_desktop/window.h"

class QWebEngineUrlSchemeHandler;

namespace zorv_desktop {

class App;

struct Plugin {
  std::string name;
  // The commands the handler answers: the access gate's list of what exists comes from here.
  std::set<std::string, std::less<>> commands;
  // Answers "plugin:<name>|<command>" for each of `commands`.
  std::function<bool(App& app, const InvokeRequest& request, const Responder& responder)> handle;
};

struct AppOptions {
  std::string identifier;  // names the single-instance socket
  // Called in the running instance, on the main thread, with a second start's arguments.
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  bool single_instance = true;
  // The windows draw with OpenGL and share one context with the web engine. Without it no
  // OpenGL context is made (and no driver loaded): for windows that draw in software.
  bool share_gl_contexts = true;
  // Schemes whose requests a handler of the program's answers (install_scheme_handler): secure,
  // and open to the pages' cross-origin requests. Known to the engine before it starts.
  std::vector<std::string> page_schemes;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers a plugin; one with a name already registered replaces it in its place.
  void plugin(Plugin plugin);
  const std::vector<Plugin>& plugins() const { return plugins_; }
  bool has_plugin(std::string_view name) const;

  // Managed state, one value per type. manage() answers false when the type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The managed value, or null when the type is not managed.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  void on_invoke(InvokeHandler handler) { invoke_handler_ = std::move(handler); }
  void on_setup(SetupHook hook) { setup_ = std::move(hook); }
  void set_access_gate(AccessGate gate) { gate_ = std::move(gate); }
  // Which page origins receive events; all when unset.
  void set_event_filter(std::function<bool(std::string_view origin)> filter) { event_filter_ = std::move(filter); }

  // Has `handler` answer the pages' requests of `scheme`, one of the options' page schemes; false
  // before the first window made the pages' profile.
  bool install_scheme_handler(const std::string& scheme, QWebEngineUrlSchemeHandler* handler);
  // Asked on the main thread for every exit request with its code (none when the framework
  // ends on its own); answering true prevents that exit.
  void on_exit_requested(std::function<bool(std::optional<int> code)> handler) { exit_handler_ = std::move(handler); }
  // Called on the main thread once the loop has ended, before the windows go.
  void on_exit(std::function<void()> handler) { exit_hook_ = std::move(handler); }
  // Called on the main thread at the very end of run(): the windows, the profile and the web
  // engine are gone, so the engine has written out its storage and closed its databases.
  void on_storage_released(std::function<void()> handler) { storage_released_hook_ = std::move(handler); }

  // Set in the environment of the program that restart() starts, which may find what this one
  // holds (its port) still held for a moment while this one ends.
  static constexpr const char* kRestartedVariable = "ZORV_RESTARTED";

  // Creates the Qt application, hands a second start's arguments to the running instance
  // (then returns 0), runs the setup hook and the main loop. Returns the exit code.
  int run(int& argc, char** argv);

  // Runs `task` on the main thread; from any thread, also one that may outlive the App (the task
  // is dropped once the application is gone).
  static void post(std::function<void()> task);
  // Sends "name" with its JSON payload to every page that listens; from any thread.
  void emit_event(std::string_view event, Json payload);
  // The same with the payload's JSON text as it is (for payloads whose key order matters).
  void emit_event_text(std::string_view event, std::string payload_json);
  // Sends the event to the page of the window `label` only (when it is on an accepted origin).
  void emit_event_to(std::string_view label, std::string_view event, Json payload);

  // The unread count docks show on the program's launcher entry; none removes it.
  void set_badge(std::optional<std::uint64_t> count);
  std::optional<std::uint64_t> badge() const { return badge_; }

  // Asks the main loop to end with `code`; from any thread. The exit handler may hold it off.
  void exit(int code);
  // Starts the program again with the same arguments and asks this one to end. The running
  // instance's socket is let go first, so the new start does not hand over to this one.
  std::expected<void, std::string> restart();

  // An exit request without a code is the framework's own (the last window has closed).
  void request_exit(std::optional<int> code);

  std::expected<WebWindow*, std::string> create_window(WindowOptions options);
  WebWindow* window(std::string_view label) const;
  // A plain window (no webview), not yet shown: the caller places it and shows it.
  std::expected<PlainWindow*, std::string> create_plain_window(PlainWindowOptions options);
  PlainWindow* plain_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  const std::vector<std::string>& args() const { return args_; }
  // Replaces the arguments the program was started with (before run(); for tests).
  void set_args(std::vector<std::string> args) { args_ = std::move(args); }
  const std::string& identifier() const { return options_.identifier; }

  // Listeners of the framework's own events ("deep-link://new-url"), called on the main thread.
  void listen(std::string event, std::function<void(const Json&)> handler);
  void emit_native(const std::string& event, const Json& payload);

  // The whole road of one page call: gate, plugin or application dispatch, not-found answer.
  void dispatch(InvokeRequest request, Responder responder);

 private:
  friend class WebWindow;
  friend class PlainWindow;
  void forget_window(const std::string& label);
  void forget_plain_window(const std::string& label, const PlainWindow* window);

  AppOptions options_;
  std::vector<Plugin> plugins_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  AccessGate gate_;
  std::function<bool(std::string_view)> event_filter_;
  std::function<bool(std::optional<int>)> exit_handler_;
  std::function<void()> exit_hook_;
  std::function<void()> storage_released_hook_;
  std::map<std::string, WebWindow*, std::less<>> windows_;
  std::map<std::string, PlainWindow*, std::less<>> plain_windows_;
  std::map<std::string, std::vector<std::function<void(const Json&)>>> native_listeners_;
  std::vector<std::string> args_;
  std::string program_path_;  // the program's file at start (main thread)
  std::optional<std::uint64_t> badge_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv_desktop
