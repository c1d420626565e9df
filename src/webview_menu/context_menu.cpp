/*
 * Cuts the web view's standard context menu down to a fixed set of entries, one set for editable
 * content and one for the rest. adjust_context_menu hooks the view's menu request, describes each
 * action as a MenuItem and asks kept_items which positions stay. Items and actions share their
 * indexes, so both lists must keep the same length and order.
 */
#include "webview_menu/context_menu.h"

#include <QMenu>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <array>
#include <utility>

namespace zorv_lib::webview_menu {
namespace {

constexpr std::array<std::string_view, 8> kEditable = {"undo",  "redo",      "cut",     "copy", "paste",
                                                       "pasteAndMatchStyle", "selectAll", "emoji"};
constexpr std::array<std::string_view, 5> kOther = {"copy", "copyImage", "copyImageLocation", "copyLinkLocation",
                                                    "selectAll"};

// The engine's actions by the names the menu tables use.
constexpr std::array<std::pair<QWebEnginePage::WebAction, std::string_view>, 11> kActionNames = {{
    {QWebEnginePage::Undo, "undo"},
    {QWebEnginePage::Redo, "redo"},
    {QWebEnginePage::Cut, "cut"},
    {QWebEnginePage::Copy, "copy"},
    {QWebEnginePage::Paste, "paste"},
    {QWebEnginePage::PasteAndMatchStyle, "pasteAndMatchStyle"},
    {QWebEnginePage::SelectAll, "selectAll"},
    {QWebEnginePage::CopyImageToClipboard, "copyImage"},
    {QWebEnginePage::CopyImageUrlToClipboard, "copyImageLocation"},
    {QWebEnginePage::CopyLinkToClipboard, "copyLinkLocation"},
    {QWebEnginePage::CopyMediaUrlToClipboard, "copyMediaLocation"},
}};

}  // namespace

// Returns the kept positions in rising order, with no separator at the start or end and no two in
// a row. For non-editable content, separator, copy, separator, separator, cut, selectAll gives 1,
// 2 and 5: the first separator has nothing before it, the fourth item follows another separator,
// and cut is not in that table.
std::vector<std::size_t> kept_items(const std::vector<MenuItem>& items, bool editable) {
  std::vector<std::size_t> kept;
  bool after_separator = true, named_seen = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.separator) {
      if (after_separator) continue;
      kept.push_back(i);
      after_separator = true;
      continue;
    }
    bool keep = false;
    // Such an item stays only in editable content and before the first item of another name, even
    // if that one is dropped.
    if (item.name == "other") {
      keep = editable && !named_seen;
    } else {
      named_seen = true;
      auto names = editable ? std::vector<std::string_view>(kEditable.begin(), kEditable.end())
                            : std::vector<std::string_view>(kOther.begin(), kOther.end());
      keep = !item.name.empty() && std::ranges::find(names, item.name) != names.end();
    }
    if (!keep) continue;
    kept.push_back(i);
    after_separator = false;
  }
  // One pop is enough, since two separators are never kept in a row.
  if (!kept.empty() && items[kept.back()].separator) kept.pop_back();
  return kept;
}

}  // namespace zorv_lib::webview_menu

namespace zorv_lib {

void adjust_context_menu(zorv_desktop::WebWindow& window) {
  auto* view = window.view();
  // With this policy the view emits the signal below instead of opening its own menu.
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(view, &QWidget::customContextMenuRequested, view, [view](const QPoint& at) {
    auto* request = view->lastContextMenuRequest();
    bool editable = request && request->isContentEditable();
    auto* menu = view->createStandardContextMenu();
    auto actions = menu->actions();
    std::vector<webview_menu::MenuItem> items;
    for (auto* action : actions) {
      webview_menu::MenuItem item{.separator = action->isSeparator()};
      for (auto [web_action, name] : webview_menu::kActionNames)
        if (view->page()->action(web_action) == action) item.name = name;
      if (!item.separator && item.name.empty()) item.name = "unnamed";
      items.push_back(std::move(item));
    }
    auto kept = webview_menu::kept_items(items, editable);
    // The list was copied from the menu, so removing an action does not shift the positions.
    for (std::size_t i = 0; i < actions.size(); ++i)
      if (std::ranges::find(kept, i) == kept.end()) menu->removeAction(actions[static_cast<qsizetype>(i)]);
    // A menu that is never shown never closes, so delete-on-close would not free it.
    if (menu->actions().isEmpty()) return delete menu;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(view->mapToGlobal(at));
  });
}

}  // namespace zorv_lib
