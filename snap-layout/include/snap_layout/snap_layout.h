// The snap-layout overlay: a page script follows the page's maximise button and reports its
// rectangle; the native side keeps a small overlay over that rectangle that acts as the
// maximise button (a click maximises or restores) and tells the page when the pointer enters
// and leaves, so the page can draw the button's hover state. Windows 11 shows its Snap Layouts
// flyout from such an overlay; X11 desktops have no such flyout, so here the overlay gives the
// click and the hover only.
#pragma once

#include <cstdint>
#include <string>

#include "zorv_desktop/app.h"

namespace snap_layout {

struct Options {
  std::string button_id;
  std::string debug_color = "rgba(196, 42, 28, 0.42)";
  std::int32_t padding_left = 0, padding_right = 0, padding_top = 0, padding_bottom = 0, padding_all = 0;
  bool display = false;
  bool hand_cursor = false;
};

inline constexpr std::string_view kMouseEnter = "tolvo-snap://snap/mouseenter";
inline constexpr std::string_view kMouseLeave = "tolvo-snap://snap/mouseleave";

// The page script with the options written into it.
std::string page_script(const Options& options);

// The plugin "snap-layout": update_snap_bounds {x, y, width, height} and detach_snap_bounds.
zorv_desktop::Plugin snap_layout_init(Options options);

// A CSS-pixel value in the window's device pixels, halves away from zero.
std::int32_t scale(std::int32_t value, double ratio);

}  // namespace snap_layout
