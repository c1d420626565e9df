/*
 * Checks two functions in sequence: window_edges_at turns a point and a window size into a set of
 * resize edges, and edge_cursor turns that set into a cursor shape. The first test runs a table of
 * named points through both, with several pairs lying just either side of a boundary. The second
 * shrinks the window until opposite bands overlap. No window is opened, since a point and a size
 * are the whole input.
 */
#include "zorv_desktop/window_edges.h"

#include <gtest/gtest.h>

namespace zorv_desktop {
namespace {

// The point is fractional so that a boundary can be pinned between whole pixels: x = 1194 is in
// the right band, 1193.5 is not.
struct EdgeCase {
  const char* where;
  QPointF at;
  Qt::Edges edges;
  Qt::CursorShape cursor;
};

// A 1200 × 760 window: the band is 6 pixels deep, a corner reaches 16 pixels along each edge.
TEST(WindowEdges, BandsCornersAndCursors) {
  const QSize size(1200, 760);
  const Qt::Edges none;
  // Bands are half-open: on the left, 5.5 is inside and 6 is out; on the right, the band starts at
  // 1200 - 6 = 1194. Corners likewise: x = 15 is still the corner, 16 is the plain top edge.
  const EdgeCase cases[] = {
      {"inside", {600, 380}, none, Qt::ArrowCursor},
      {"just inside the left band", {6, 380}, none, Qt::ArrowCursor},
      {"left", {0, 380}, Qt::LeftEdge, Qt::SizeHorCursor},
      {"left, band's inner pixel", {5.5, 380}, Qt::LeftEdge, Qt::SizeHorCursor},
      {"right", {1199, 380}, Qt::RightEdge, Qt::SizeHorCursor},
      {"right, band's inner pixel", {1194, 380}, Qt::RightEdge, Qt::SizeHorCursor},
      {"just inside the right band", {1193.5, 380}, none, Qt::ArrowCursor},
      {"top, over the title bar", {600, 2}, Qt::TopEdge, Qt::SizeVerCursor},
      {"just below the top band", {600, 6}, none, Qt::ArrowCursor},
      {"bottom", {600, 757}, Qt::BottomEdge, Qt::SizeVerCursor},
      {"top left", {1, 1}, Qt::TopEdge | Qt::LeftEdge, Qt::SizeFDiagCursor},
      {"top edge near the left corner", {15, 2}, Qt::TopEdge | Qt::LeftEdge, Qt::SizeFDiagCursor},
      {"top edge past the left corner", {16, 2}, Qt::TopEdge, Qt::SizeVerCursor},
      {"left edge near the top corner", {2, 12}, Qt::TopEdge | Qt::LeftEdge, Qt::SizeFDiagCursor},
      {"top right, over the close control", {1190, 3}, Qt::TopEdge | Qt::RightEdge, Qt::SizeBDiagCursor},
      {"bottom left", {3, 750}, Qt::BottomEdge | Qt::LeftEdge, Qt::SizeBDiagCursor},
      {"bottom right", {1199, 759}, Qt::BottomEdge | Qt::RightEdge, Qt::SizeFDiagCursor},
      {"right edge near the bottom corner", {1197, 745}, Qt::BottomEdge | Qt::RightEdge, Qt::SizeFDiagCursor},
      {"outside to the left", {-1, 380}, none, Qt::ArrowCursor},
      {"outside below", {600, 760}, none, Qt::ArrowCursor},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_edges_at(c.at, size), c.edges) << c.where;
    EXPECT_EQ(edge_cursor(window_edges_at(c.at, size)), c.cursor) << c.where;
  }
}

// A window narrower than two bands: each point takes only the nearer of two opposite edges.
TEST(WindowEdges, TinyWindowTakesTheNearerEdge) {
  const QSize size(8, 8);
  EXPECT_EQ(window_edges_at({1, 1}, size), Qt::TopEdge | Qt::LeftEdge);
  EXPECT_EQ(window_edges_at({7, 7}, size), Qt::BottomEdge | Qt::RightEdge);
  // y = 2 lies in the top band (below 6) and in the bottom band (from 8 - 6 = 2); the top is
  // nearer and wins.
  EXPECT_EQ(window_edges_at({6, 2}, size), Qt::TopEdge | Qt::RightEdge);
}

}  // namespace
}  // namespace zorv_desktop
