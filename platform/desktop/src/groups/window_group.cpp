// "plugin:window|…": the calling window (or the one named by "label") as the page sees it.
// Sizes and positions are physical pixels, as the framework's page API expects.
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include <cmath>

#include "groups/group.h"
#include "zorv_desktop/window.h"

namespace zorv_desktop::groups {
namespace {

using Result = std::expected<Json, std::string>;

// Qt counts in logical pixels and the page in physical ones. The product is rounded to the nearest
// whole pixel, so 101 at ratio 1.5 is 151.5 and becomes 152.
int physical(double logical, double ratio) { return static_cast<int>(std::lround(logical * ratio)); }

Json size_json(QSize size, double ratio) {
  return {{"width", physical(size.width(), ratio)}, {"height", physical(size.height(), ratio)}};
}
Json point_json(QPoint point, double ratio) { return {{"x", physical(point.x(), ratio)}, {"y", physical(point.y(), ratio)}}; }

Json monitor_json(QScreen* screen) {
  // No screen becomes JSON null, so callers can pass on a screen pointer without checking it.
  if (!screen) return nullptr;
  double ratio = screen->devicePixelRatio();
  auto whole = screen->geometry();
  auto work = screen->availableGeometry();
  return {{"name", screen->name().toStdString()},
          {"size", size_json(whole.size(), ratio)},
          {"position", point_json(whole.topLeft(), ratio)},
          {"workArea", {{"position", point_json(work.topLeft(), ratio)}, {"size", size_json(work.size(), ratio)}}},
          {"scaleFactor", ratio}};
}

// A command on the target window.
Body on_window(std::function<Result(WebWindow&, const InvokeRequest&)> body) {
  // The window is looked up at each call, not when the table is built, so a command also works on
  // windows that came later. A failed lookup answers with its error before body runs. The wrappers
  // below all build on this one.
  return [body = std::move(body)](App& app, const InvokeRequest& request) -> Result {
    auto window = target_window(app, request);
    if (!window) return std::unexpected(window.error());
    return body(**window, request);
  };
}

// A command that only changes the window and answers null.
Body act(std::function<void(WebWindow&)> action) {
  return on_window([action = std::move(action)](WebWindow& w, const InvokeRequest&) -> Result {
    action(w);
    return nullptr;
  });
}

Body query(std::function<Json(WebWindow&)> read) {
  return on_window([read = std::move(read)](WebWindow& w, const InvokeRequest&) -> Result { return read(w); });
}

// Reads "value" and checks it against type before body runs, so a bad argument leaves the window
// untouched.
Body with_value(ArgType type, std::function<Result(WebWindow&, const Json&)> body) {
  return on_window([type, body = std::move(body)](WebWindow& w, const InvokeRequest& request) -> Result {
    auto value = arg(request, "value", type);
    if (!value) return std::unexpected(value.error());
    return body(w, *value);
  });
}

void toggle_maximize(WebWindow& w) {
  if (w.isMaximized()) w.showNormal();
  else w.showMaximized();
}

void set_fullscreen(WebWindow& w, bool on) {
  // Only the full-screen bit is changed, so a window that was maximized before is maximized again
  // when full screen ends; showNormal would clear that bit too.
  if (on) w.setWindowState(w.windowState() | Qt::WindowFullScreen);
  else w.setWindowState(w.windowState() & ~Qt::WindowFullScreen);
}

// The names must match exactly, case included. A corner is two edges joined, so "NorthEast" is the
// top and right edges. Other text gives nullopt, which the caller turns into an error.
std::optional<Qt::Edges> resize_edges(std::string_view direction) {
  if (direction == "East") return Qt::RightEdge;
  if (direction == "West") return Qt::LeftEdge;
  if (direction == "North") return Qt::TopEdge;
  if (direction == "South") return Qt::BottomEdge;
  if (direction == "NorthEast") return Qt::TopEdge | Qt::RightEdge;
  if (direction == "NorthWest") return Qt::TopEdge | Qt::LeftEdge;
  if (direction == "SouthEast") return Qt::BottomEdge | Qt::RightEdge;
  if (direction == "SouthWest") return Qt::BottomEdge | Qt::LeftEdge;
  return std::nullopt;
}

// Lets a command stay in the table and answer with a clear error where the desktop has no
// counterpart.
Result not_here(std::string what) { return std::unexpected(what + " is not available on this system"); }

}  // namespace

// Fills the table that maps command names to handlers. Those made with the wrappers above act on
// one target window; the rest, such as primary_monitor and cursor_position, never look one up.
Plugin window_group() {
  Table t;
  // Reading the window.
  t["get_all_windows"] = [](App& app, const InvokeRequest&) -> Result { return Json(app.window_labels()); };
  t["scale_factor"] = query([](WebWindow& w) { return Json(w.devicePixelRatioF()); });
  // geometry leaves the window frame out and frameGeometry counts it in; that is the whole
  // difference between the inner and outer commands.
  t["inner_position"] = query([](WebWindow& w) { return point_json(w.geometry().topLeft(), w.devicePixelRatioF()); });
  t["outer_position"] = query([](WebWindow& w) { return point_json(w.frameGeometry().topLeft(), w.devicePixelRatioF()); });
  t["inner_size"] = query([](WebWindow& w) { return size_json(w.size(), w.devicePixelRatioF()); });
  t["outer_size"] = query([](WebWindow& w) { return size_json(w.frameGeometry().size(), w.devicePixelRatioF()); });
  t["is_fullscreen"] = query([](WebWindow& w) { return Json(w.isFullScreen()); });
  t["is_minimized"] = query([](WebWindow& w) { return Json(w.isMinimized()); });
  t["is_maximized"] = query([](WebWindow& w) { return Json(w.isMaximized()); });
  t["is_focused"] = query([](WebWindow& w) { return Json(w.isActiveWindow()); });
  t["is_decorated"] = query([](WebWindow& w) { return Json(!w.windowFlags().testFlag(Qt::FramelessWindowHint)); });
  // A window whose smallest and largest sizes are equal has a fixed size: with both at 800 by 600
  // the answer is false. The same test decides is_maximizable and internal_toggle_maximize.
  t["is_resizable"] = query([](WebWindow& w) { return Json(w.minimumSize() != w.maximumSize()); });
  t["is_maximizable"] = query([](WebWindow& w) { return Json(w.minimumSize() != w.maximumSize()); });
  t["is_minimizable"] = query([](WebWindow&) { return Json(true); });
  t["is_closable"] = query([](WebWindow&) { return Json(true); });
  t["is_visible"] = query([](WebWindow& w) { return Json(w.isVisible()); });
  t["is_enabled"] = query([](WebWindow& w) { return Json(w.isEnabled()); });
  t["is_always_on_top"] = query([](WebWindow& w) { return Json(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint)); });
  t["title"] = query([](WebWindow& w) { return Json(w.windowTitle().toStdString()); });
  // The theme is told from the window's background colour, whose lightness runs from 0 to 255: a
  // grey of 32 in each channel is "dark", and a lightness of 128 or more is "light".
  t["theme"] = query([](WebWindow& w) {
    return Json(w.palette().color(QPalette::Window).lightness() < 128 ? "dark" : "light");
  });
  t["current_monitor"] = query([](WebWindow& w) { return monitor_json(w.screen()); });
  t["primary_monitor"] = [](App&, const InvokeRequest&) -> Result { return monitor_json(QGuiApplication::primaryScreen()); };
  t["available_monitors"] = [](App&, const InvokeRequest&) -> Result {
    Json list = Json::array();
    for (auto* screen : QGuiApplication::screens()) list.push_back(monitor_json(screen));
    return list;
  };
  t["monitor_from_point"] = [](App&, const InvokeRequest& r) -> Result {
    auto x = arg(r, "x", ArgType::F32);
    if (!x) return std::unexpected(x.error());
    auto y = arg(r, "y", ArgType::F32);
    if (!y) return std::unexpected(y.error());
    for (auto* screen : QGuiApplication::screens()) {
      // The point comes in physical pixels while geometry is logical, so it is divided by the
      // ratio of the screen under test: 3000, 1000 at ratio 2 is looked up as 1500, 500. The first
      // screen that contains it wins, and a point on none answers null.
      double ratio = screen->devicePixelRatio();
      if (screen->geometry().contains(QPoint(static_cast<int>(x->get<double>() / ratio),
                                             static_cast<int>(y->get<double>() / ratio))))
        return monitor_json(screen);
    }
    return nullptr;
  };
  t["cursor_position"] = [](App&, const InvokeRequest&) -> Result {
    auto* screen = QGuiApplication::screenAt(QCursor::pos());
    return point_json(QCursor::pos(), screen ? screen->devicePixelRatio() : 1.0);
  };
  t["activity_name"] = [](App&, const InvokeRequest&) { return not_here("the window's activity"); };
  t["scene_identifier"] = [](App&, const InvokeRequest&) { return not_here("the window's scene"); };

  // Changing it.
  t["minimize"] = act([](WebWindow& w) { w.showMinimized(); });
  // Clearing only the minimized bit lets a window come back maximized or full screen if it was so
  // before; show then makes it visible if it was hidden.
  t["unminimize"] = act([](WebWindow& w) {
    w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
    w.show();
  });
  t["maximize"] = act([](WebWindow& w) { w.showMaximized(); });
  t["unmaximize"] = act([](WebWindow& w) {
    // Without the test, showNormal would also pull a full-screen or minimized window out of that
    // state.
    if (w.isMaximized()) w.showNormal();
  });
  t["toggle_maximize"] = act(toggle_maximize);
  // The title bar's double click: only a window that can be resized changes.
  t["internal_toggle_maximize"] = act([](WebWindow& w) {
    if (w.minimumSize() != w.maximumSize()) toggle_maximize(w);
  });
  t["close"] = act([](WebWindow& w) { w.close(); });  // asks, as the system's close button does
  t["show"] = act([](WebWindow& w) { w.show(); });
  t["hide"] = act([](WebWindow& w) { w.hide(); });
  t["center"] = act([](WebWindow& w) {
    // For a free area of 1920 by 1040 at 0, 0 and a window of 800 by 600, the centres are 959, 519
    // and 399, 299, so the window moves to 560, 220. Without a screen nothing moves and the answer
    // is still null.
    if (auto* screen = w.screen()) w.move(screen->availableGeometry().center() - w.rect().center());
  });
  t["set_focus"] = act([](WebWindow& w) {
    w.raise();
    w.activateWindow();
  });
  t["request_user_attention"] = act([](WebWindow& w) { QApplication::alert(&w); });
  t["set_fullscreen"] = with_value(ArgType::Bool, [](WebWindow& w, const Json& on) -> Result {
    set_fullscreen(w, on.get<bool>());
    return nullptr;
  });
  t["set_always_on_top"] = with_value(ArgType::Bool, [](WebWindow& w, const Json& on) -> Result {
    w.set_always_on_top(on.get<bool>());
    return nullptr;
  });
  t["set_title"] = with_value(ArgType::Text, [](WebWindow& w, const Json& title) -> Result {
    w.setWindowTitle(QString::fromStdString(title.get<std::string>()));
    return nullptr;
  });
  t["set_badge_count"] = on_window([](WebWindow& w, const InvokeRequest& r) -> Result {
    auto count = arg(r, "value", ArgType::OptionalU64);
    if (!count) return std::unexpected(count.error());
    // A null value is passed on as nullopt, which keeps "no count" apart from a count of 0.
    w.app().set_badge(count->is_null() ? std::nullopt : std::optional<std::uint64_t>(count->get<std::uint64_t>()));
    return nullptr;
  });
  // The press that started the drag is still held: the window manager takes the move over.
  t["start_dragging"] = on_window([](WebWindow& w, const InvokeRequest&) -> Result {
    // The handle is null until the native window exists, so it is tested before the move is asked
    // for; startSystemMove returns false where the platform cannot do it.
    auto* handle = w.windowHandle();
    if (!handle || !handle->startSystemMove()) return std::unexpected(std::string("the window cannot be dragged here"));
    return nullptr;
  });
  t["start_resize_dragging"] = with_value(ArgType::Text, [](WebWindow& w, const Json& value) -> Result {
    // The direction is checked first, so an unknown one gets its own error whatever the window can
    // do.
    auto edges = resize_edges(value.get<std::string>());
    if (!edges) return std::unexpected("unknown resize direction " + value.get<std::string>());
    auto* handle = w.windowHandle();
    if (!handle || !handle->startSystemResize(*edges))
      return std::unexpected(std::string("the window cannot be resized here"));
    return nullptr;
  });
  return plugin_of("window", std::move(t));
}

}  // namespace zorv_desktop::groups
