// Resizing a frameless window by its edges and corners: a press in a thin band along the edge
// hands the resize to the window system, as its own frame would, and the pointer takes the
// shape of that edge while it is over the band.
//
// Threading: the main thread only.
#pragma once

#include <QObject>
#include <QPointF>
#include <QSize>

class QWidget;
class QWindow;

namespace zorv_desktop {

// How far in from the edge a press resizes, and how far along an edge from a corner it takes
// the corner (logical pixels).
inline constexpr int kEdgeBand = 6;
inline constexpr int kCornerReach = 16;

// The edges a press at `position` (window coordinates) would move in a window of `size`; none
// inside the band.
Qt::Edges window_edges_at(QPointF position, QSize size);

// The pointer's shape over those edges.
Qt::CursorShape edge_cursor(Qt::Edges edges);

// Watches the native window of a frameless `window` before its widgets see the mouse (the page
// covers the whole window): a press in the band starts the system's resize and goes no further.
// A maximised, full-screen or fixed-size window keeps its edges for its content.
class EdgeResizer final : public QObject {
 public:
  explicit EdgeResizer(QWidget& window);
  ~EdgeResizer() override;

  // To be called whenever the window may have a new native window (shown, flags changed).
  void follow(QWindow* handle);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool resizable() const;
  void show_cursor(Qt::Edges edges);
  void release_cursor();

  QWidget& window_;
  bool overriding_ = false;
};

}  // namespace zorv_desktop
