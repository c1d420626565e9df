/*
 * Lets a second start of the program hand its arguments to the one already running.
 * hand_over_or_listen connects to a local socket in a private folder; if that succeeds it sends
 * one line of JSON and returns true, otherwise it tries to become the listener and returns false.
 * The listener's accept_pending takes only connections from the same user, answers "ok" to a full
 * line and gives the arguments and working directory to handler_.
 */
#include "single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zorv_desktop {
namespace {

constexpr qint64 kLargestMessage = 65'536;

// A folder only this user can enter; a folder someone else made or opened up is not used.
bool private_folder(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this path fails the folder test. The result
  // of mkdir is not needed, since a folder that already existed is judged here too.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // 0755 & 077 is 055, so such a folder is narrowed to 0700 before use; 0700 & 077 is 0 and
  // nothing changes.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

bool peer_is_same_user(QLocalSocket* socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return false;
  return cred.uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(std::string identifier, Handler handler, QObject* parent)
    : QObject(parent), identifier_(std::move(identifier)), handler_(std::move(handler)) {}

std::string SingleInstance::socket_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // With XDG_RUNTIME_DIR at /run/user/1000 and the identifier "app" the socket is
  // /run/user/1000/app/instance. If the variable is unset or not absolute, user 1000 gets
  // /tmp/app-1000/instance.
  std::string base = runtime && runtime[0] == '/' ? std::string(runtime) : fmt::format("/tmp/{}-{}", identifier, ::getuid());
  if (runtime && runtime[0] == '/') base += "/" + identifier;
  return base + "/instance";
}

bool SingleInstance::hand_over_or_listen(const std::vector<std::string>& args, const std::string& cwd) {
  auto path = socket_path(identifier_);
  auto folder = std::filesystem::path(path).parent_path().string();
  if (!std::filesystem::exists(std::filesystem::path(folder).parent_path())) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
  }
  if (!private_folder(folder)) return false;

  // If listening fails, the second round connects again, which can reach an instance that took the
  // path meanwhile.
  for (int attempt = 0; attempt < 2; ++attempt) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(path));
    if (socket.waitForConnected(1000)) {
      nlohmann::json message{{"args", args}, {"cwd", cwd}};
      socket.write(QByteArray::fromStdString(message.dump() + "\n"));
      socket.waitForBytesWritten(2000);
      socket.waitForReadyRead(2000);
      return true;
    }
    // A socket file left by a process that has ended would make listen fail.
    QLocalServer::removeServer(QString::fromStdString(path));
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (server_->listen(QString::fromStdString(path))) {
      connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept_pending);
      return false;
    }
    delete server_;
    server_ = nullptr;
  }
  return false;
}

void SingleInstance::accept_pending() {
  while (auto* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peer_is_same_user(socket)) {
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // A line can arrive in pieces, so nothing is read before its newline is there; a sender that
      // passes the limit without one is cut off.
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kLargestMessage) socket->abort();
        return;
      }
      auto line = socket->readLine(kLargestMessage);
      socket->write("ok\n");
      socket->flush();
      auto message = nlohmann::json::parse(line.toStdString(), nullptr, false);
      // Text that is not JSON parses to a discarded value instead of throwing, and a missing
      // "args" reads as null, so both stop at this test.
      if (!message.is_object() || !message["args"].is_array()) return;
      std::vector<std::string> args;
      for (const auto& arg : message["args"])
        if (arg.is_string()) args.push_back(arg.get<std::string>());
      std::string cwd = message.value("cwd", std::string());
      if (handler_) handler_(std::move(args), std::move(cwd));
    });
  }
}

}  // namespace zorv_desktop
