// A notification-area host for tests on a private session bus: it answers as the
// StatusNotifierWatcher, so the program's tray icon registers with it, and then reads commands
// from its standard input:
//   menu            prints the labels of the icon's menu, one line, joined by "|"
//   click <label>   chooses the menu item with that label
//   activate        a left click on the icon
// Each answer is one line on standard output; "registered <service>" comes first. It also
// answers as the desktop's screen saver ("inhibit <application>: <reason>", "uninhibit <n>")
// and reports the launcher entry's count ("badge <entry> <count> shown|hidden").
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDateTime>
#include <QSocketNotifier>
#include <QThread>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
  Q_PROPERTY(int ProtocolVersion READ protocol)

 public:
  QStringList items() const { return items_; }
  bool host_registered() const { return true; }
  int protocol() const { return 0; }
  QString service() const { return service_; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    service_ = service.startsWith('/') ? message.service() : service;
    items_ << service_;
    emit StatusNotifierItemRegistered(service_);
    say("registered " + service_);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
  QString service_;
};

// The desktop's screen-saver service: keep-awake requests are reported as they come.
class ScreenSaver : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

 public slots:
  uint Inhibit(const QString& application, const QString& reason) {
    say("inhibit " + application + ": " + reason);
    return ++cookie_;
  }
  void UnInhibit(uint cookie) { say(QString("uninhibit %1").arg(cookie)); }

 private:
  uint cookie_ = 0;
};

// Docks' count on the launcher entry, as its signal carries it.
class LauncherListener : public QObject {
  Q_OBJECT
 public slots:
  void update(const QString& app, const QVariantMap& properties) {
    say(QString("badge %1 %2 %3")
            .arg(app)
            .arg(properties.value("count").toLongLong())
            .arg(properties.value("count-visible").toBool() ? "shown" : "hidden"));
  }
};

// The menu's items as (id, label) from dbusmenu's GetLayout answer.
QList<QPair<int, QString>> menu_items(const QString& service) {
  auto bus = QDBusConnection::sessionBus();
  auto path_call = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
  path_call << QString("org.kde.StatusNotifierItem") << QString("Menu");
  auto path_reply = bus.call(path_call);
  QString menu_path = "/MenuBar";
  if (path_reply.type() == QDBusMessage::ReplyMessage)
    menu_path = qvariant_cast<QDBusObjectPath>(qvariant_cast<QDBusVariant>(path_reply.arguments().first()).variant()).path();
  auto call = QDBusMessage::createMethodCall(service, menu_path, "com.canonical.dbusmenu", "GetLayout");
  call << 0 << -1 << QStringList{"label"};
  auto reply = bus.call(call);
  QList<QPair<int, QString>> out;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return out;
  // (revision, (id, props, children: av of (ia{sv}av)))
  const auto layout = qvariant_cast<QDBusArgument>(reply.arguments().at(1));
  int id;
  QVariantMap props;
  layout.beginStructure();
  layout >> id >> props;
  layout.beginArray();
  while (!layout.atEnd()) {
    QDBusVariant child;
    layout >> child;
    const auto arg = qvariant_cast<QDBusArgument>(child.variant());
    int child_id;
    QVariantMap child_props;
    arg.beginStructure();
    arg >> child_id >> child_props;
    arg.endStructure();
    out.append({child_id, child_props.value("label").toString()});
  }
  layout.endArray();
  layout.endStructure();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Watcher watcher;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties) ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    say("error the watcher could not be registered");
    return 1;
  }
  ScreenSaver screen_saver;
  bus.registerObject("/org/freedesktop/ScreenSaver", &screen_saver, QDBusConnection::ExportAllSlots);
  bus.registerService("org.freedesktop.ScreenSaver");
  LauncherListener launcher;
  bus.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &launcher,
              SLOT(update(QString, QVariantMap)));
  say("ready");
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    std::string line;
    if (!std::getline(std::cin, line)) return QCoreApplication::quit();
    auto command = QString::fromStdString(line);
    auto service = watcher.service();
    if (command == "menu") {
      QStringList labels;
      for (const auto& [id, label] : menu_items(service)) labels << label;
      say(labels.join('|'));
    } else if (command.startsWith("click ")) {
      auto wanted = command.mid(6);
      QString outcome = "no such item";
      // The menu is published over the bus a moment after the program changes it: look again
      // for a while before saying the item is not there.
      QList<QPair<int, QString>> items;
      for (int tries = 0; tries < 50; ++tries) {
        items = menu_items(service);
        if (std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.second == wanted; })) break;
        QThread::msleep(100);
      }
      if (outcome == "no such item") {
        QStringList seen;
        for (const auto& [id, label] : items) seen << QString("%1:%2").arg(id).arg(label);
        outcome += " among " + seen.join('|') + " at " + service;
      }
      for (const auto& [id, label] : items)
        if (label == wanted) {
          auto event = QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", "Event");
          event << id << QString("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0)))
                << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
          auto reply = QDBusConnection::sessionBus().call(event);
          outcome = reply.type() == QDBusMessage::ReplyMessage ? QString("done") : "error " + reply.errorMessage();
        }
      say(outcome);
    } else if (command == "activate") {
      auto activate = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate");
      activate << 0 << 0;
      QDBusConnection::sessionBus().call(activate);
      say("done");
    }
  });
  return app.exec();
}

#include "tray_host.moc"
