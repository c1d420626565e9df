// The webview's own context menu, cut down to editing and copying: what a chat page needs, and
// nothing that navigates, reloads or shows the page's source.
#pragma once

#include <string>
#include <vector>

#include "zorv_desktop/window.h"

namespace zorv_lib::webview_menu {

struct MenuItem {
  bool separator = false;
  std::string name;  // the engine's name of the item; empty when it cannot be read
};

// Which items stay, by index, in order: the kept names for the target, no separator at
// either end or twice in a row, "other" only first on an editable target.
std::vector<std::size_t> kept_items(const std::vector<MenuItem>& items, bool editable);

}  // namespace zorv_lib::webview_menu

namespace zorv_lib {

// Replaces the standard menu of the window's webview with the cut-down one (none at all when
// nothing stays).
void adjust_context_menu(zorv_desktop::WebWindow& window);

}  // namespace zorv_lib
