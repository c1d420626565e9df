#include "zorv_desktop/notifications.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <set>

namespace zorv_desktop {
namespace {

const QString kService = "org.freedesktop.Notifications";
const QString kPath = "/org/freedesktop/Notifications";
const QString kInterface = "org.freedesktop.Notifications";
// The action a plain click on the notice invokes.
const QString kDefaultAction = "default";

// Servers that understand markup would otherwise read a sender's "<a href=…>" or "<img src=…>"
// as markup (and some fetch the image); the text is shown as it was written.
QString escape_markup(const QString& text) { return text.toHtmlEscaped(); }

QVariant image_data(const NotificationIcon& icon) {
  QDBusArgument image;
  image.beginStructure();
  image << static_cast<int>(icon.width) << static_cast<int>(icon.height) << static_cast<int>(icon.width * 4) << true
        << 8 << 4
        << QByteArray(reinterpret_cast<const char*>(icon.rgba.data()), static_cast<qsizetype>(icon.rgba.size()));
  image.endStructure();
  return QVariant::fromValue(image);
}

// Receives the service's signals on the main thread.
class SignalListener : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  std::function<void(uint, const QString&)> invoked;
  std::function<void(uint)> closed;

 public slots:
  void action_invoked(uint id, const QString& action) {
    if (invoked) invoked(id, action);
  }
  void notification_closed(uint id, uint) {
    if (closed) closed(id);
  }
};

}  // namespace

struct DesktopNotifications::Impl {
  NotificationIdentity identity;
  // Owned by the application object as well, so that it goes before the bus connection does
  // when the application ends first.
  QPointer<SignalListener> listener = new SignalListener(QCoreApplication::instance());
  std::set<std::uint32_t> shown;           // ids of our notices the service still shows
  std::optional<bool> markup;              // whether the service reads markup, once asked
  std::function<void(std::uint32_t)> activated;
  std::function<void(std::uint32_t)> closed;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl() { delete listener.data(); }

  // Runs `done` with the answer of `call`, on the main thread, unless this object went first.
  void call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> done) {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      done(QDBusMessage::createError("org.freedesktop.DBus.Error.Disconnected", "there is no session bus"));
      return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kCallTimeoutMs));
    std::weak_ptr<bool> guard = alive;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, guard, done = std::move(done)] {
      watcher->deleteLater();
      if (guard.expired()) return;
      done(watcher->reply());
    });
  }

  void capabilities(std::function<void(std::expected<QStringList, std::string>)> done) {
    call(QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities"),
         [done = std::move(done)](const QDBusMessage& reply) {
           if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
             return done(std::unexpected(unavailable_text(reply)));
           done(reply.arguments().first().toStringList());
         });
  }

  static std::string unavailable_text(const QDBusMessage& reply) {
    return "no notification service answers on this desktop (" + reply.errorMessage().toStdString() + ")";
  }

  void notify(const QString& title, const QString& body, Shown done) {
    QVariantMap hints;
    if (!identity.desktop_entry.empty()) hints["desktop-entry"] = QString::fromStdString(identity.desktop_entry);
    if (identity.icon && identity.icon->rgba.size() == std::size_t{identity.icon->width} * identity.icon->height * 4 &&
        !identity.icon->rgba.empty())
      hints["image-data"] = image_data(*identity.icon);
    auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    message << QString::fromStdString(identity.app_name) << uint{0} << QString() << title
            << (markup.value_or(false) ? escape_markup(body) : body) << QStringList{kDefaultAction, "Open"} << hints
            << int{-1};
    call(message, [this, done = std::move(done)](const QDBusMessage& reply) {
      if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return done(std::unexpected(unavailable_text(reply)));
      auto id = reply.arguments().first().toUInt();
      shown.insert(id);
      done(id);
    });
  }
};

DesktopNotifications::DesktopNotifications(NotificationIdentity identity) : impl_(std::make_unique<Impl>()) {
  impl_->identity = std::move(identity);
  auto* impl = impl_.get();
  impl->listener->invoked = [impl](uint id, const QString& action) {
    if (action != kDefaultAction || !impl->shown.contains(id)) return;
    if (impl->activated) impl->activated(id);
  };
  impl->listener->closed = [impl](uint id) {
    if (impl->shown.erase(id) && impl->closed) impl->closed(id);
  };
  // Naming the service makes the bus connection accept these signals only from its owner.
  auto bus = QDBusConnection::sessionBus();
  bus.connect(kService, kPath, kInterface, "ActionInvoked", impl->listener.data(), SLOT(action_invoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, "NotificationClosed", impl->listener.data(),
              SLOT(notification_closed(uint, uint)));
}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::show(const std::string& title, const std::string& body, Shown done) {
  auto qtitle = QString::fromStdString(title);
  auto qbody = QString::fromStdString(body);
  if (impl_->markup) return impl_->notify(qtitle, qbody, std::move(done));
  // The first notice asks what the service understands; its answer holds for later ones.
  auto* impl = impl_.get();
  impl->capabilities([impl, qtitle, qbody, done = std::move(done)](auto capabilities) mutable {
    if (!capabilities) return done(std::unexpected(capabilities.error()));
    impl->markup = capabilities->contains("body-markup");
    impl->notify(qtitle, qbody, std::move(done));
  });
}

void DesktopNotifications::probe(std::function<void(bool)> done) {
  auto* impl = impl_.get();
  impl->capabilities([impl, done = std::move(done)](auto capabilities) {
    if (capabilities) impl->markup = capabilities->contains("body-markup");
    done(capabilities.has_value());
  });
}

void DesktopNotifications::on_activated(std::function<void(std::uint32_t)> handler) {
  impl_->activated = std::move(handler);
}

void DesktopNotifications::on_closed(std::function<void(std::uint32_t)> handler) { impl_->closed = std::move(handler); }

}  // namespace zorv_desktop

#include "notifications.moc"
