#include "lib/tray.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "lib/shell.h"
#include "zorv_desktop/window.h"

namespace zorv_lib {
namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";

// A status-notifier host is on the session bus: a panel that shows the icons registered with
// the watcher (a watcher alone shows nothing).
bool notifier_host_present() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kWatcherService)) return false;
  auto call = QDBusMessage::createMethodCall(kWatcherService, "/StatusNotifierWatcher",
                                             "org.freedesktop.DBus.Properties", "Get");
  call << QString(kWatcherService) << QString("IsStatusNotifierHostRegistered");
  auto reply = bus.call(call, QDBus::Block, 2000);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

// The X screen of DISPLAY (":0.1" is screen 1), whose system tray is looked for.
int display_screen() {
  const char* display = std::getenv("DISPLAY");
  if (!display) return 0;
  const char* colon = std::strrchr(display, ':');
  const char* dot = colon ? std::strchr(colon, '.') : nullptr;
  return dot ? std::atoi(dot + 1) : 0;
}

// A system tray of the older kind owns its selection on the X display.
bool embedding_tray_present() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return false;
  xcb_connection_t* connection = x11->connection();
  auto name = "_NET_SYSTEM_TRAY_S" + std::to_string(display_screen());
  auto* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  if (!atom) return false;
  auto selection = atom->atom;
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;
  auto* owner = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  bool present = owner && owner->owner != XCB_NONE;
  std::free(owner);
  return present;
}

// Qt picks the icon's kind (status notifier or embedded) when the first icon is made and keeps
// it for the process: the icon is made only once a tray is there, so that the pick is right.
void make_icon(zorv_desktop::App& app, Tray& tray) {
  if (tray.icon) return;
  tray.icon = new QSystemTrayIcon(QCoreApplication::instance());
  if (!tray.picture.isNull()) tray.icon->setIcon(tray.picture);
  tray.icon->setToolTip("Zorv");
  tray.menu = tray_menu(app, tray.quit_text);
  tray.icon->setContextMenu(tray.menu.get());
  // Only the release of a left click shows the window; the menu opens on a right click.
  QObject::connect(tray.icon, &QSystemTrayIcon::activated, [&app](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) show_main_window(app);
  });
  tray.icon->show();
}

// A main window hidden where nothing can bring it back anymore comes back minimised.
void reveal_hidden_main_window(zorv_desktop::App& app) {
  auto* window = app.window("main");
  if (window && !window->isVisible()) window->showMinimized();
}

}  // namespace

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
  if (rgba && width && height) {
    QImage image(rgba->data(), static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888);
    tray->picture = QIcon(QPixmap::fromImage(image.copy()));
  }
  if (!app.manage(tray)) return std::unexpected(std::string("the tray icon exists already"));
  auto bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    tray->watcher = new QDBusServiceWatcher(kWatcherService, bus,
                                            QDBusServiceWatcher::WatchForRegistration |
                                                QDBusServiceWatcher::WatchForUnregistration,
                                            QCoreApplication::instance());
    Tray* state = tray.get();  // managed for the program's life
    QObject::connect(tray->watcher, &QDBusServiceWatcher::serviceRegistered, [&app, state](const QString&) {
      if (!state->icon && notifier_host_present()) make_icon(app, *state);
    });
    QObject::connect(tray->watcher, &QDBusServiceWatcher::serviceUnregistered, [&app](const QString&) {
      if (!tray_can_bring_back(app)) reveal_hidden_main_window(app);
    });
  }
  if (notifier_host_present() || embedding_tray_present()) make_icon(app, *tray);
  return {};
}

bool tray_can_bring_back(zorv_desktop::App& app) {
  auto tray = app.try_state<Tray>();
  if (!tray) return false;
  if (!tray->icon && (notifier_host_present() || embedding_tray_present())) make_icon(app, *tray);
  // Asked only once an icon exists: the first ask settles the icon's kind for the process.
  return tray->icon && QSystemTrayIcon::isSystemTrayAvailable();
}

void set_tray_quit_text(zorv_desktop::App& app, const std::string& quit_text) {
  auto tray = app.try_state<Tray>();
  if (!tray) return;
  tray->quit_text = quit_text;
  if (!tray->icon) return;
  auto menu = tray_menu(app, quit_text);
  tray->icon->setContextMenu(menu.get());
  tray->menu = std::move(menu);  // the old menu goes after the icon has let go of it
}

}  // namespace zorv_lib
