/*
 * Turns the Qt events of one picture window into changes of its entry in picture_views(), found by
 * the window's number. The installed handler sorts events by type: mouse buttons and moves go
 * through on_mouse, keys through on_key, and the wheel straight to zoom_at. Positions are
 * multiplied by the window's scale factor on the way, since the state counts in client pixels.
 * Full-screen changes are only left as requests in the state.
 */
#include "pictures/picture_window_input.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>

#include "pictures/picture_input.h"

namespace zorv_lib::pictures {
namespace {

void on_mouse(const QMouseEvent& event, PictureWindowId id, double scale) {
  // Handled before the message is built, so a middle press neither drags nor counts towards a
  // double click.
  if (event.type() == QEvent::MouseButtonPress && event.button() == Qt::MiddleButton) {
    reset_view(picture_views(), id);
    return;
  }
  PointerMessage message;
  switch (event.type()) {
    case QEvent::MouseMove:
      message.kind = PointerKind::Move;
      break;
    case QEvent::MouseButtonPress:
      if (event.button() != Qt::LeftButton) return;
      message.kind = PointerKind::LeftDown;
      break;
    case QEvent::MouseButtonRelease:
      if (event.button() != Qt::LeftButton) return;
      message.kind = PointerKind::LeftUp;
      break;
    default:
      return;  // the double click: its press came already
  }
  message.x = event.position().x() * scale;
  message.y = event.position().y() * scale;
  // The buttons held after this event: set on a left press, clear on its release.
  message.left_held = event.buttons() & Qt::LeftButton;
  message.time = static_cast<int32_t>(event.timestamp());
  on_pointer(picture_views(), id, message, Clock::now(), QGuiApplication::styleHints()->mouseDoubleClickInterval());
}

void on_key(const QKeyEvent& event, PictureWindowId id) {
  switch (event.key()) {
    case Qt::Key_Escape:
      request_window_change(picture_views(), id, PictureRequest::LeaveFullScreen);
      break;
    case Qt::Key_0:  // also the keypad's
      reset_view(picture_views(), id);
      break;
    case Qt::Key_F:
    case Qt::Key_F11:
      request_window_change(picture_views(), id, PictureRequest::ToggleFullScreen);
      break;
    default:
      break;
  }
}

}  // namespace

void install_picture_input(zorv_desktop::PlainWindow& window, PictureWindowId id) {
  // The scale is read anew for each event, so a window moved to a monitor with another scale still
  // hits correctly.
  window.set_input_handler([&window, id](QEvent& event) {
    const double scale = window.scale_factor();
    switch (event.type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseMove:
        on_mouse(static_cast<QMouseEvent&>(event), id, scale);
        break;
      case QEvent::Wheel: {
        auto& wheel = static_cast<QWheelEvent&>(event);
        // Qt gives 120 for one notch of a common wheel, so 120 zooms by 1 step and -60 by half a
        // step back.
        zoom_at(picture_views(), id, wheel.position().x() * scale, wheel.position().y() * scale,
                wheel.angleDelta().y() / 120.0);
        break;
      }
      case QEvent::KeyPress:
        on_key(static_cast<QKeyEvent&>(event), id);
        break;
      default:
        break;
    }
  });
}

}  // namespace zorv_lib::pictures
