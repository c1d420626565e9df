// The commands with which the web application adjusts the desktop around it.
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/badge.h"
#include "lib/commands.h"
#include "lib/desktop_state.h"
#include "lib/log.h"
#include "lib/main_window.h"
#include "lib/shell.h"
#include "lib/tray.h"
#include "lib/windows.h"
#include "zorv_desktop/keep_awake.h"
#include "zorv_desktop/window.h"

namespace zorv_lib {
namespace {

using commands::Call;
using zorv_desktop::App;
using zorv_desktop::WebWindow;

constexpr std::string_view kNotAWindow = "current webview is not a WebviewWindow";

WebWindow* calling_window(App& app, const Call& call) { return app.window(call.request.window_label); }

// Callers use the result without a check, so the Desktop state must be in place before a command
// runs.
std::shared_ptr<Desktop> desktop(App& app) { return app.try_state<Desktop>(); }

// Puts the number on the main window's overlay icon and on the program's badge: 3 draws a picture
// for 3 and sets the badge to 3, 0 clears both. Without a main window neither is touched and the
// page still gets null.
void set_badge(App& app, Call& call) {
  auto count = call.args["count"].get<std::uint32_t>();
  auto* main = app.window("main");
  if (!main) return call.responder.resolve(nullptr);
  if (count == 0) main->set_overlay_icon(std::nullopt, 0, 0);
  else main->set_overlay_icon(badge_picture(count), kBadgeSize, kBadgeSize);
  app.set_badge(count == 0 ? std::nullopt : std::optional<std::uint64_t>(count));
  call.responder.resolve(nullptr);
}

// The slot in Desktop::in_call is filled only while a worker is held, and the exit handling reads
// a filled slot as a call being on. A second "on" finds it filled and starts no other worker; an
// "off" with an empty slot changes nothing.
void set_in_call(App& app, Call& call) {
  bool on = call.args["on"].get<bool>();
  auto state = desktop(app);
  // Carried out of the lambda so that the page is answered after the lock is released.
  std::optional<std::string> failed;
  state->in_call.with([&](std::optional<KeepAwakeStop>& stop) {
    if (on && !stop) {
      auto worker = zorv_desktop::start_keep_awake("Zorv", "a call is on");
      if (worker) stop = KeepAwakeStop{std::move(*worker)};
      else failed = worker.error();
    } else if (!on) {
      stop.reset();  // the worker wakes and ends
    }
  });
  if (failed) return call.responder.reject(*failed);
  call.responder.resolve(nullptr);
}

// Keeps the language in a file in the local data folder. A malformed tag or a missing folder is
// passed over and a failed write is only logged; the page gets null in each case.
void set_webview_language(const ShellContext& context, Call& call) {
  auto tag = call.args["language"].get<std::string>();
  if (!is_language_tag(tag) || !context.folders || context.folders->local_data.empty())
    return call.responder.resolve(nullptr);
  auto path = context.folders->local_data / "webview-language";
  {
    // An unchanged tag ends here without a write. The inner block closes the reading stream before
    // the same file is opened for truncation.
    std::ifstream in(path, std::ios::binary);
    std::stringstream old;
    if (in) {
      old << in.rdbuf();
      if (old.str() == tag) return call.responder.resolve(nullptr);
    }
  }
  // The error code is not looked at: without the folder the file cannot be opened either, and the
  // flush below reports that.
  std::error_code ec;
  std::filesystem::create_directories(context.folders->local_data, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << tag;
  if (!out.flush())
    log("zorv_lib::webview_menu")->warn("the webview's language could not be kept: {}", std::strerror(errno));
  call.responder.resolve(nullptr);
}

void fill_screen(App& app, Call& call) {
  auto* window = calling_window(app, call);
  if (!window) return call.responder.reject(std::string(kNotAWindow));
  bool full = call.args["full"].get<bool>();
  desktop(app)->restore_maximized.with([&](bool& restore) {
    if (full) {
      // This leaves only the lambda. A repeated request must not overwrite what was noted when the
      // window first went full screen.
      if (window->isFullScreen()) return;
      restore = window->isMaximized();
      if (restore) window->showNormal();
      window->showFullScreen();
    } else {
      window->setWindowState(window->windowState() & ~Qt::WindowFullScreen);
      // Taken and cleared in one step, so the state noted on entering serves one return only.
      bool was = std::exchange(restore, false);
      if (was) window->showMaximized();
      else window->showNormal();
    }
  });
  call.responder.resolve(nullptr);
}

// Changes only what is given as a boolean, so a request with neither just reads the state. The
// answer is the pair on top, full screen, read after the changes; null means there is no call
// window.
void call_window(App& app, Call& call) {
  auto label = desktop(app)->call_window_label.get();
  auto* window = label ? app.window(*label) : nullptr;
  if (!window) return call.responder.resolve(nullptr);
  if (call.args["onTop"].is_boolean()) window->set_always_on_top(call.args["onTop"].get<bool>());
  if (call.args["fullscreen"].is_boolean()) {
    if (call.args["fullscreen"].get<bool>()) window->showFullScreen();
    else window->setWindowState(window->windowState() & ~Qt::WindowFullScreen);
  }
  call.responder.resolve(zorv_desktop::Json::array(
      {window->windowFlags().testFlag(Qt::WindowStaysOnTopHint), window->windowState().testFlag(Qt::WindowFullScreen)}));
}

}  // namespace

// The bodies hold app, and one of them context, by reference, so both must outlive the
// dispatcher's use of them.
void install_desktop_commands(commands::Dispatcher& dispatcher, App& app, const ShellContext& context) {
  dispatcher.set_body(commands::Command::notify, [](Call& c) { c.responder.resolve(false); });
  dispatcher.set_body(commands::Command::set_badge, [&app](Call& c) { set_badge(app, c); });
  dispatcher.set_body(commands::Command::title_bar, [&app](Call& c) {
    if (!calling_window(app, c)) return c.responder.reject(std::string(kNotAWindow));
    c.responder.resolve(nullptr);
  });
  dispatcher.set_body(commands::Command::set_in_call, [&app](Call& c) { set_in_call(app, c); });
  dispatcher.set_body(commands::Command::set_close_to_tray, [&app](Call& c) {
    desktop(app)->close_to_tray.set(c.args["on"].get<bool>());
    c.responder.resolve(nullptr);
  });
  dispatcher.set_body(commands::Command::set_tray_texts, [&app](Call& c) {
    set_tray_quit_text(app, c.args["quit"].get<std::string>());
    c.responder.resolve(nullptr);
  });
  dispatcher.set_body(commands::Command::set_webview_language, [&context](Call& c) { set_webview_language(context, c); });
  dispatcher.set_body(commands::Command::fill_screen, [&app](Call& c) { fill_screen(app, c); });
  dispatcher.set_body(commands::Command::call_window, [&app](Call& c) { call_window(app, c); });
  dispatcher.set_body(commands::Command::close_call_window, [&app](Call& c) {
    close_call_window(app);
    c.responder.resolve(nullptr);
  });
  // Answered only when the new process could not be started.
  dispatcher.set_body(commands::Command::restart_app, [&app](Call& c) {
    // After a successful restart request the responder is kept here, so the page's call stays open
    // instead of its responder going when the handler returns.
    static std::vector<commands::Responder> open_until_the_end;  // main thread only
    if (auto failed = restart_program(app)) c.responder.reject(*failed);
    else open_until_the_end.push_back(c.responder);
  });
}

}  // namespace zorv_lib
