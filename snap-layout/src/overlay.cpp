// The native half: the overlay widget over the page's maximise button, and the plugin's
// commands that place and remove it.
#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QWebEngineView>
#include <QWidget>

#include <cmath>

#include "snap_layout/snap_layout.h"
#include "zorv_desktop/args.h"
#include "zorv_desktop/window.h"

namespace snap_layout {
namespace {

using zorv_desktop::App;
using zorv_desktop::ArgType;
using zorv_desktop::InvokeRequest;
using zorv_desktop::Json;
using zorv_desktop::Responder;
using zorv_desktop::WebWindow;

// The overlay is found again by this object name alone: the plugin keeps no pointer to it between
// commands. No other direct child of the window may use the name.
constexpr char kOverlayName[] = "zorv-snap-overlay";

// Acts as the window's maximise button: a click maximises or restores, hovering is told to
// the page (once per entry), the press itself is swallowed.
class Overlay : public QWidget {
 public:
  // The window is the Qt parent, so the geometry is relative to the window and Qt deletes the
  // overlay together with it.
  Overlay(WebWindow& window, bool hand_cursor) : QWidget(&window), window_(window) {
    setObjectName(kOverlayName);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setCursor(hand_cursor ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  bool hovering() const { return hovering_; }

 protected:
  void enterEvent(QEnterEvent*) override {
    // The flag pairs the events: the page gets no second enter before a leave, and no leave
    // without an enter before it.
    if (hovering_) return;
    hovering_ = true;
    window_.app().emit_event_to(window_.label(), kMouseEnter, nullptr);
  }
  void leaveEvent(QEvent*) override {
    if (!hovering_) return;
    hovering_ = false;
    window_.app().emit_event_to(window_.label(), kMouseLeave, nullptr);
  }
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    event->accept();
    // Qt sends the release to the widget that took the press, even when the pointer has moved off
    // it. The check lets the user cancel a click by dragging away.
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
    if (window_.isMaximized()) window_.showNormal();
    else window_.showMaximized();
  }

 private:
  WebWindow& window_;
  bool hovering_ = false;
};

std::expected<WebWindow*, std::string> calling_window(App& app, const InvokeRequest& request) {
  if (auto* window = app.window(request.window_label)) return window;
  return std::unexpected(std::string("current webview is not a WebviewWindow"));
}

}  // namespace

// Rounds to the nearest pixel, halves away from zero: 10 at a zoom of 1.25 is 12.5 and gives 13,
// and -10 gives -13.
std::int32_t scale(std::int32_t value, double ratio) {
  return static_cast<std::int32_t>(std::lround(static_cast<double>(value) * ratio));
}

// The options are captured by value, so the handler does not depend on the caller's object. Each
// path through it answers the responder once and then returns true.
zorv_desktop::Plugin snap_layout_init(Options options) {
  return {.name = "snap-layout",
          .commands = {"detach_snap_bounds", "update_snap_bounds"},
          .handle = [options](App& app, const InvokeRequest& request, const Responder& responder) {
            auto window = calling_window(app, request);
            if (!window) return responder.reject(window.error()), true;
            if (request.command == "detach_snap_bounds") {
              if (auto* overlay = (*window)->findChild<Overlay*>(kOverlayName, Qt::FindDirectChildrenOnly)) {
                delete overlay;
                // The deleted widget can no longer report a leave, so the command sends it.
                // Without it the page would keep its button drawn as hovered.
                app.emit_event_to((*window)->label(), kMouseLeave, nullptr);
              }
              return responder.resolve(nullptr), true;
            }
            // All four values are read before the overlay is touched, so a missing or mistyped
            // argument leaves an existing overlay where it was.
            std::int32_t rect[4];
            const char* keys[] = {"x", "y", "width", "height"};
            for (int i = 0; i < 4; ++i) {
              auto value = zorv_desktop::read_arg(request, keys[i], ArgType::I32);
              if (!value) return responder.reject(value.error()), true;
              rect[i] = value->get<std::int32_t>();
            }
            // Page pixels become the window's pixels through the page's zoom.
            double zoom = (*window)->view()->zoomFactor();
            auto* overlay = (*window)->findChild<Overlay*>(kOverlayName, Qt::FindDirectChildrenOnly);
            // Later updates move the same widget, which keeps its hover state while the page
            // reports new bounds.
            if (!overlay) overlay = new Overlay(**window, options.hand_cursor);
            overlay->setGeometry(scale(rect[0], zoom), scale(rect[1], zoom), scale(rect[2], zoom), scale(rect[3], zoom));
            overlay->show();
            // Puts the overlay above its sibling widgets, so that it gets the pointer first.
            overlay->raise();
            responder.resolve(nullptr);
            return true;
          }};
}

}  // namespace snap_layout
