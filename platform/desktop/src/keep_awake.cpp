/*
 * Keeps the screen and the system awake for as long as the caller holds the returned pointer.
 * start_keep_awake starts a detached thread that asks for two inhibits over D-Bus and then sleeps
 * on a Channel shared with the pointer. Dropping the last copy of the pointer closes the Channel,
 * which wakes the thread to give back what it obtained.
 */
#include "zorv_desktop/keep_awake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zorv_desktop {
namespace {

// A one-way channel that carries nothing: the worker waits until its sending end is gone.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  // Set under the mutex and never cleared, so a close that comes before the wait is not lost.
  bool closed = false;

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
  void wait_closed() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return closed; });
  }
};

// Returns the cookie that UnInhibit later needs, or nullopt if the service gives no usable reply
// within 2000 ms.
std::optional<std::uint32_t> inhibit_screen_saver(const QString& application, const QString& reason) {
  auto call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                            "org.freedesktop.ScreenSaver", "Inhibit");
  call << application << reason;
  auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return reply.arguments().first().toUInt();
}

void uninhibit_screen_saver(std::uint32_t cookie) {
  auto call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                            "org.freedesktop.ScreenSaver", "UnInhibit");
  call << cookie;
  QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
}

// The login manager holds the inhibit while the returned descriptor stays open.
QDBusUnixFileDescriptor inhibit_sleep(const QString& application, const QString& reason) {
  auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "Inhibit");
  call << QString("sleep:idle") << application << reason << QString("block");
  auto reply = QDBusConnection::systemBus().call(call, QDBus::Block, 2000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().first().value<QDBusUnixFileDescriptor>();
}

}  // namespace

std::expected<std::shared_ptr<void>, std::string> start_keep_awake(std::string application, std::string reason) {
  auto channel = std::make_shared<Channel>();
  try {
    std::thread([channel, application = QString::fromStdString(application), reason = QString::fromStdString(reason)] {
      // Both calls block, for up to 2 seconds each, so running them on this thread keeps the
      // caller from waiting. Either may fail without stopping the other.
      auto cookie = inhibit_screen_saver(application, reason);
      auto sleep_lock = inhibit_sleep(application, reason);
      channel->wait_closed();
      if (cookie) uninhibit_screen_saver(*cookie);
      // Dropping the descriptor ends the login manager's inhibit.
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("the keep-awake worker could not be started: ") + e.what());
  }
  // The pointer holds null and so tests false; success shows in the expected around it. The
  // deleter still runs when the last copy goes.
  return std::shared_ptr<void>(nullptr, [channel](void*) { channel->close(); });
}

}  // namespace zorv_desktop
