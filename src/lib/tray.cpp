#include "lib/tray.h"

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "lib/shell.h"

namespace zorv_lib {

std::unique_ptr<QMenu> tray_menu(zorv_desktop::App& app, const std::string& quit_text) {
  auto menu = std::make_unique<QMenu>();
  for (auto [id, text] : {std::pair<const char*, QString>{"show", "Zorv"}, {"quit", QString::fromStdString(quit_text)}}) {
    auto* action = menu->addAction(text);
    action->setObjectName(id);
    QObject::connect(action, &QAction::triggered, [&app, id = std::string(id)] { on_tray_menu(app, id); });
  }
  return menu;
}

void on_tray_menu(zorv_desktop::App& app, std::string_view id) {
  if (id == "show") show_main_window(app);
  else if (id == "quit") app.exit(0);
}

std::expected<void, std::string> build_tray(zorv_desktop::App& app, const std::optional<std::vector<std::uint8_t>>& rgba,
                                            std::uint32_t width, std::uint32_t height) {
  auto tray = std::make_shared<Tray>();
  tray->icon = new QSystemTrayIcon(QCoreApplication::instance());
  if (rgba && width && height) {
    QImage image(rgba->data(), static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888);
    tray->icon->setIcon(QIcon(QPixmap::fromImage(image.copy())));
  }
  tray->icon->setToolTip("Zorv");
  tray->menu = tray_menu(app, std::string(kDefaultQuitText));
  tray->icon->setContextMenu(tray->menu.get());
  // Only the release of a left click shows the window; the menu opens on a right click.
  QObject::connect(tray->icon, &QSystemTrayIcon::activated, [&app](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) show_main_window(app);
  });
  tray->icon->show();
  if (!app.manage(tray)) return std::unexpected(std::string("the tray icon exists already"));
  return {};
}

void set_tray_quit_text(zorv_desktop::App& app, const std::string& quit_text) {
  auto tray = app.try_state<Tray>();
  if (!tray || !tray->icon) return;
  auto menu = tray_menu(app, quit_text);
  tray->icon->setContextMenu(menu.get());
  tray->menu = std::move(menu);  // the old menu goes after the icon has let go of it
}

}  // namespace zorv_lib
