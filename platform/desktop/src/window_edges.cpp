#include "zorv_desktop/window_edges.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include <utility>

namespace zorv_desktop {

Qt::Edges window_edges_at(QPointF position, QSize size) {
  const double x = position.x(), y = position.y();
  const double width = size.width(), height = size.height();
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  Qt::Edges edges;
  if (x < kEdgeBand) edges |= Qt::LeftEdge;
  if (x >= width - kEdgeBand) edges |= Qt::RightEdge;
  if (y < kEdgeBand) edges |= Qt::TopEdge;
  if (y >= height - kEdgeBand) edges |= Qt::BottomEdge;
  if (!edges) return {};
  // Near a corner either edge takes the corner: a band a few pixels wide is hard to hit twice.
  if (edges & (Qt::TopEdge | Qt::BottomEdge)) {
    if (x < kCornerReach) edges |= Qt::LeftEdge;
    if (x >= width - kCornerReach) edges |= Qt::RightEdge;
  }
  if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
    if (y < kCornerReach) edges |= Qt::TopEdge;
    if (y >= height - kCornerReach) edges |= Qt::BottomEdge;
  }
  // A window too small for its bands: the nearer edge of each pair.
  if ((edges & Qt::LeftEdge) && (edges & Qt::RightEdge)) edges.setFlag(x < width / 2 ? Qt::RightEdge : Qt::LeftEdge, false);
  if ((edges & Qt::TopEdge) && (edges & Qt::BottomEdge)) edges.setFlag(y < height / 2 ? Qt::BottomEdge : Qt::TopEdge, false);
  return edges;
}

Qt::CursorShape edge_cursor(Qt::Edges edges) {
  const bool left = edges & Qt::LeftEdge, right = edges & Qt::RightEdge;
  const bool top = edges & Qt::TopEdge, bottom = edges & Qt::BottomEdge;
  if ((top && left) || (bottom && right)) return Qt::SizeFDiagCursor;
  if ((top && right) || (bottom && left)) return Qt::SizeBDiagCursor;
  if (left || right) return Qt::SizeHorCursor;
  if (top || bottom) return Qt::SizeVerCursor;
  return Qt::ArrowCursor;
}

EdgeResizer::EdgeResizer(QWidget& window) : QObject(&window), window_(window) {}

EdgeResizer::~EdgeResizer() { release_cursor(); }

void EdgeResizer::follow(QWindow* handle) {
  // Installing again on the same window only moves the filter to the front.
  if (handle) handle->installEventFilter(this);
}

bool EdgeResizer::resizable() const {
  constexpr auto kWholeScreen = Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized;
  return window_.windowFlags().testFlag(Qt::FramelessWindowHint) && !(window_.windowState() & kWholeScreen) &&
         window_.minimumSize() != window_.maximumSize();
}

bool EdgeResizer::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::Leave || type == QEvent::WindowStateChange || type == QEvent::Hide) {
    release_cursor();
    return false;
  }
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick) return false;
  auto* window = qobject_cast<QWindow*>(watched);
  if (!window) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  const Qt::Edges edges = resizable() ? window_edges_at(mouse->position(), window->size()) : Qt::Edges();
  if (type == QEvent::MouseMove) {
    // With a button held the pointer belongs to what that press began (a selection, a drag).
    if (mouse->buttons() == Qt::NoButton) show_cursor(edges);
    return false;
  }
  if (!edges || mouse->button() != Qt::LeftButton) return false;
  // A press the system cannot take still reaches the page; one it takes is the system's alone,
  // so that the title bar's own drag never starts on its top edge.
  if (type == QEvent::MouseButtonPress && !window->startSystemResize(edges)) return false;
  return true;
}

void EdgeResizer::show_cursor(Qt::Edges edges) {
  if (!edges) return release_cursor();
  // Above the page's own cursor, which it sets on its widget at every move.
  const QCursor cursor(edge_cursor(edges));
  if (overriding_) {
    QGuiApplication::changeOverrideCursor(cursor);
  } else {
    QGuiApplication::setOverrideCursor(cursor);
    overriding_ = true;
  }
}

void EdgeResizer::release_cursor() {
  if (std::exchange(overriding_, false)) QGuiApplication::restoreOverrideCursor();
}

}  // namespace zorv_desktop
