/*
 * Decides what becomes of a page's window.open and keeps the main window's place and closing in
 * order. A request goes from on_new_window through route_new_window to the system's handler, to a
 * native window or to nothing. The call window is such a native window, and close_call_window
 * finds it later by the label kept in the shared Desktop state. The placement travels from
 * placement_of through write_placement to a JSON file, and back through read_placement and
 * restore_placement; watch_main_window ties the saving to moves and closes.
 */
#include "lib/windows.h"

#include <QDesktopServices>
#include <QPointer>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/desktop_state.h"
#include "lib/log.h"
#include "lib/tray.h"
#include "web_login/oidc_callback.h"

namespace zorv_lib {
namespace {

using zorv_desktop::App;
using zorv_desktop::WebWindow;
namespace fs = std::filesystem;

std::atomic<std::uint32_t> opened_windows{0};

// Sign-in pages end on our own callback address; their window goes a moment after it loaded.
void close_after_sign_in(WebWindow& window) {
  // The callback may run after the window has gone; the QPointer is null then and nothing is
  // closed.
  QObject::connect(window.view()->page(), &QWebEnginePage::loadFinished, &window, [&window](bool) {
    web_login::on_page_loaded(window.view()->page()->url(), [alive = QPointer<WebWindow>(&window)] {
      if (alive) alive->close();
    });
  });
}

WebWindow* create_native_window(App& app, QWebEngineNewWindowRequest& request, bool call) {
  auto label = "opened-" + std::to_string(opened_windows.fetch_add(1));
  if (call) {
    // The earlier call window goes before the new label is stored: close_call_window takes
    // whatever label is there, so in the other order it would clear the new one and leave the old
    // window open.
    close_call_window(app);
    if (auto desktop = app.try_state<Desktop>()) desktop->call_window_label.set(label);
  }
  auto geometry = request.requestedGeometry();
  zorv_desktop::WindowOptions options{.label = label, .url = "about:blank", .title = "Zorv"};
  // A corner of (0, 0) counts as no wish for a place, so such a window is centred; a call window
  // is centred whatever the page asked.
  options.center = call || geometry.topLeft().isNull();
  if (call) {
    options.width = 420, options.height = 320;
    options.always_on_top = true;
  } else if (geometry.width() > 0 && geometry.height() > 0) {
    options.width = geometry.width(), options.height = geometry.height();
  }
  options.on_title = [](WebWindow& w, const std::string& title) { w.setWindowTitle(QString::fromStdString(title)); };
  auto window = app.create_window(std::move(options));
  if (!window) return nullptr;
  if (!call && !geometry.topLeft().isNull()) (*window)->move(geometry.topLeft());
  close_after_sign_in(**window);
  return *window;
}

}  // namespace

// The size decides between a window and the browser: an https address with a size gets a native
// window, without one it goes to the system handler, as mailto does in either case. Another
// scheme, such as file, is refused unless the address is exactly the call window's.
NewWindow route_new_window(const QUrl& url, bool features_carry_size) {
  bool call = url.toString(QUrl::FullyEncoded) == QString::fromLatin1(kCallWindowAddress.data(), kCallWindowAddress.size());
  if (url.host() == "127.0.0.1") return NewWindow::Refuse;
  if (call) return NewWindow::Native;
  auto scheme = url.scheme();
  if (features_carry_size && (scheme == "http" || scheme == "https")) return NewWindow::Native;
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return NewWindow::SystemHandler;
  return NewWindow::Refuse;
}

void on_new_window(App& app, WebWindow&, QWebEngineNewWindowRequest& request) {
  auto url = request.requestedUrl();
  auto geometry = request.requestedGeometry();
  bool sized = geometry.width() > 0 || geometry.height() > 0;
  switch (route_new_window(url, sized)) {
    case NewWindow::Refuse: return;
    case NewWindow::SystemHandler:
      if (!QDesktopServices::openUrl(url)) {
        std::fprintf(stderr, "Could not open %s in the browser: no program handles it\n",
                     url.toString().toUtf8().constData());
        std::fflush(stderr);
      }
      return;
    case NewWindow::Native: {
      bool call = url.toString() == QString::fromLatin1(kCallWindowAddress.data(), kCallWindowAddress.size());
      // The new window starts blank and its page takes over the request here. Without a window the
      // request is left unanswered.
      if (auto* window = create_native_window(app, request, call)) request.openIn(window->view()->page());
      return;
    }
  }
}

void close_call_window(App& app) {
  auto desktop = app.try_state<Desktop>();
  if (!desktop) return;
  // Taken out and cleared in one step, so a second call finds no label and returns.
  auto label = desktop->call_window_label.with([](std::optional<std::string>& l) { return std::exchange(l, std::nullopt); });
  if (!label) return;
  if (auto* window = app.window(*label)) window->close();
}

// QUrl gives -1 for a port that is not written, so an https address with :443 spelled out does not
// match an origin without it.
bool same_origin(const QUrl& url, const std::string& origin) {
  QUrl own(QString::fromStdString(origin));
  return url.scheme() == own.scheme() && url.host() == own.host() && url.port() == own.port() && url.userInfo().isEmpty();
}

std::optional<Placement> read_placement(const fs::path& config_folder) {
  std::ifstream in(config_folder / ".window-state.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object() || !json.contains("main") || !json["main"].is_object()) return std::nullopt;
  const auto& m = json["main"];
  // All or nothing: at() throws on a missing key and get() on a text where a number belongs, so no
  // half-filled placement comes out.
  try {
    return Placement{m.at("width").get<int>(),      m.at("height").get<int>(),     m.at("x").get<int>(),
                     m.at("y").get<int>(),          m.at("prev_x").get<int>(),     m.at("prev_y").get<int>(),
                     m.at("maximized").get<bool>(), m.at("visible").get<bool>(),   m.at("decorated").get<bool>(),
                     m.at("fullscreen").get<bool>()};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::expected<void, std::string> write_placement(const fs::path& config_folder, const Placement& p) {
  nlohmann::ordered_json main{{"width", p.width},         {"height", p.height},       {"x", p.x},
                              {"y", p.y},                 {"prev_x", p.prev_x},       {"prev_y", p.prev_y},
                              {"maximized", p.maximized}, {"visible", p.visible},     {"decorated", p.decorated},
                              {"fullscreen", p.fullscreen}};
  nlohmann::ordered_json all{{"main", main}};
  std::error_code ec;
  fs::create_directories(config_folder, ec);
  auto path = config_folder / ".window-state.json";
  // Written beside the old file and renamed over it, so a failed write leaves the earlier
  // placement as it was.
  auto temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << all.dump(2);
    if (!out.flush()) return std::unexpected(std::string(std::strerror(errno)));
  }
  fs::rename(temporary, path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Sizes and places are kept in device pixels: at a ratio of 1.5 a width of 800 is stored as 1200,
// and restore_placement divides it back to 800.
Placement placement_of(const WebWindow& window) {
  double ratio = window.devicePixelRatioF();
  // A maximised window keeps the size and place it returns to.
  auto normal = window.isMaximized() || window.isFullScreen() ? window.normalGeometry() : window.geometry();
  auto frame = window.frameGeometry();
  auto px = [ratio](int v) { return static_cast<int>(v * ratio); };
  Placement p;
  p.width = px(normal.width()), p.height = px(normal.height());
  // For a normal window the corner is the frame's, because move() in restore_placement places the
  // frame, while resize() sets the size without it.
  p.x = px(window.isMaximized() ? normal.x() : frame.x()), p.y = px(window.isMaximized() ? normal.y() : frame.y());
  p.prev_x = px(normal.x()), p.prev_y = px(normal.y());
  p.maximized = window.isMaximized();
  p.visible = window.isVisible();
  p.decorated = !window.windowFlags().testFlag(Qt::FramelessWindowHint);
  p.fullscreen = window.isFullScreen();
  return p;
}

bool restore_placement(WebWindow& window, const Placement& p) {
  double ratio = window.devicePixelRatioF();
  QRect rect(static_cast<int>(p.x / ratio), static_cast<int>(p.y / ratio), static_cast<int>(p.width / ratio),
             static_cast<int>(p.height / ratio));
  if (rect.width() <= 0 || rect.height() <= 0) return false;
  bool on_a_screen = false;
  // Any overlap with a screen's available area is enough. With none, the window is left untouched
  // and the caller gets false.
  for (auto* screen : QGuiApplication::screens()) on_a_screen |= screen->availableGeometry().intersects(rect);
  if (!on_a_screen) return false;
  window.resize(rect.size());
  window.move(rect.topLeft());
  // Size and place are set first, so that they are what the window returns to from maximised.
  if (p.maximized) window.setWindowState(window.windowState() | Qt::WindowMaximized);
  return true;
}

void save_window_state(App& app, const fs::path& config_folder) {
  auto* main = app.window("main");
  if (!main || main->isMinimized()) return;
  if (auto saved = write_placement(config_folder, placement_of(*main)); !saved)
    log("zorv_lib")->warn("where the window is could not be kept: {}", saved.error());
}

void watch_main_window(App& app, zorv_desktop::WindowOptions& options, std::optional<fs::path> config_folder) {
  if (config_folder) {
    options.file_chooser_memory = (*config_folder / ".file-chooser-folder").string();
    // One timer: each move or resize restarts it, so a burst saves once, a second after it ends.
    auto folder = *config_folder;
    options.on_moved = [&app, folder](WebWindow& window) {
      // Found by name among the window's children, so the first move makes the timer and later
      // ones reuse it. Moves at 0 and 600 ms give one save, at 1600 ms.
      auto* timer = window.findChild<QTimer*>("zorv-placement-save");
      if (!timer) {
        timer = new QTimer(&window);
        timer->setObjectName("zorv-placement-save");
        timer->setSingleShot(true);
        timer->setInterval(1000);
        QObject::connect(timer, &QTimer::timeout, [&app, folder] { save_window_state(app, folder); });
      }
      timer->start();
    };
  }
  options.on_close = [&app, config_folder](WebWindow& window) {
    // Saved before the window is hidden or minimised: afterwards it would be stored as not
    // visible, or not be saved at all.
    if (config_folder) save_window_state(app, *config_folder);
    auto desktop = app.try_state<Desktop>();
    if (desktop && desktop->close_to_tray.get()) {
      // Hidden only where the tray's icon can bring it back; without a tray the program keeps
      // running all the same, minimised where the window manager can give it back.
      if (tray_can_bring_back(app))
        window.hide();
      else
        window.showMinimized();
      // A call goes on with the window out of sight: the page tells the person so.
      if (desktop->in_call.with([](auto& stop) { return stop.has_value(); }))
        app.emit_event_to("main", kClosedInCallEvent, nullptr);
      return false;
    }
    app.request_exit(std::nullopt);  // the last window of the program closes
    return true;
  };
}

}  // namespace zorv_lib
