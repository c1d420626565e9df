// A stand-in for the desktop's notification service (org.freedesktop.Notifications) on the
// test's session bus. It prints "ready", then one JSON line per notice it is asked to show:
//   {"id", "app", "icon", "title", "body", "actions", "desktopEntry", "image": [w, h] or null}
// and reads commands from its standard input:
//   click <id>   the person clicks that notice (ActionInvoked "default", then NotificationClosed)
// With the argument "--markup" it claims to read markup in bodies.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

void say(const QByteArray& line) {
  std::printf("%s\n", line.constData());
  std::fflush(stdout);
}

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  bool markup = false;

 public slots:
  QStringList GetCapabilities() {
    QStringList capabilities{"body", "actions"};
    if (markup) capabilities << "body-markup";
    return capabilities;
  }

  uint Notify(const QString& app, uint, const QString& icon, const QString& title, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int) {
    QJsonObject line{{"id", static_cast<int>(++last_)},
                     {"app", app},
                     {"icon", icon},
                     {"title", title},
                     {"body", body},
                     {"actions", QJsonArray::fromStringList(actions)},
                     {"desktopEntry", hints.value("desktop-entry").toString()},
                     {"image", QJsonValue()}};
    if (hints.contains("image-data")) {
      const auto image = qvariant_cast<QDBusArgument>(hints.value("image-data"));
      int width = 0, height = 0, stride = 0, bits = 0, channels = 0;
      bool alpha = false;
      QByteArray data;
      image.beginStructure();
      image >> width >> height >> stride >> alpha >> bits >> channels >> data;
      image.endStructure();
      // Only a picture whose bytes fill its rows is reported as one.
      if (stride * height == data.size()) line["image"] = QJsonArray{width, height};
    }
    say(QJsonDocument(line).toJson(QJsonDocument::Compact));
    return last_;
  }

  void CloseNotification(uint id) { closed(id, 3); }

  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "zorv tests";
    version = "1";
    spec = "1.2";
    return "notification host";
  }

 public:
  void clicked(uint id) {
    auto invoked = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                              "ActionInvoked");
    invoked << id << QString("default");
    QDBusConnection::sessionBus().send(invoked);
    closed(id, 2);
  }

 private:
  void closed(uint id, uint reason) {
    auto message = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                              "NotificationClosed");
    message << id << reason;
    QDBusConnection::sessionBus().send(message);
  }

  uint last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Notifications service;
  service.markup = app.arguments().contains("--markup");
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.Notifications")) {
    say("error the notification service could not be registered");
    return 1;
  }
  say("ready");
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    std::string line;
    if (!std::getline(std::cin, line)) return QCoreApplication::quit();
    auto command = QString::fromStdString(line);
    if (command.startsWith("click ")) {
      service.clicked(command.mid(6).toUInt());
      say("clicked");
    }
  });
  return app.exec();
}

#include "notification_host.moc"
