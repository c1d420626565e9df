#include "ipc/pipe_server.h"

#include <QString>
#include <QList>
#include <QStringDecoder>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "ipc/connection.h"
#include "lib/log.h"
#include "zorv_platform/pipe.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace zorv_lib::ipc {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTransport = "zorv_lib::ipc::transport::unix";

// Accept failures that say nothing about the socket itself.
bool passing(const std::error_code& error) {
  switch (error.value()) {
    case ECONNABORTED: case EINTR: case EPROTO: case EPERM: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string pipe_user_part(const char* user) {
  if (!user) return {};
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decode(QByteArray(user));
  if (decode.hasError()) return {};
  QString kept;
  for (char32_t c : text.toUcs4())
    if (QChar::isLetterOrNumber(c) || c == '-' || c == '_' || c == '.') kept.append(QString::fromUcs4(&c, 1));
  return kept.toStdString();
}

std::optional<std::filesystem::path> pipe_path() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  if (!folder || !*folder) return std::nullopt;
  return std::filesystem::path(folder) / ("zorv-ipc-" + pipe_user_part(std::getenv("USER")));
}

asio::awaitable<void> pipe_server(std::shared_ptr<IpcState> state, std::optional<std::filesystem::path> path) {
  auto fail = [](std::string_view why) { log("zorv_lib::ipc")->warn("other programs cannot reach Zorv: {}", why); };
  if (!path) {
    fail("XDG_RUNTIME_DIR is not set");
    co_return;
  }
  auto runtime = zorv_rt::Handle::current();
  auto listener = zorv_platform::pipe::PipeListener::open(runtime.io(), *path);
  if (!listener) {
    fail(listener.error());
    co_return;
  }
  listener->on_refused([](uid_t uid, pid_t pid) {
    log(kTransport)->debug("a program of another user was refused: uid {} pid {}", uid, pid);
  });
  log(kTransport)->info("other programs reach Zorv at {}", path->string());

  for (;;) {
    auto client = co_await listener->accept();
    if (!client) {
      if (!passing(client.error())) {
        fail(client.error().message());
        co_return;
      }
      log(kTransport)->debug("a program went before it was taken: {}", client.error().message());
      // Out of descriptors or memory: give the others time to let some go.
      if (client.error().value() != ECONNABORTED) co_await zorv_rt::sleep(std::chrono::milliseconds(100));
      continue;
    }
    std::move(runtime.spawn(ipc_connection(std::move(client->program), state, std::move(client->stream)),
                            "ipc connection"))
        .detach();
  }
}

}  // namespace zorv_lib::ipc
