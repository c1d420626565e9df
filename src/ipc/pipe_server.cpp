/*
 * Accepts programs on a local socket and starts a separate task for each one it admits.
 * pipe_server opens the listener at the given path, then loops: passing failures are retried,
 * other failures end the loop, and programs beyond the limit get one error line before being
 * closed. The shared count live_connections goes up in the loop and comes down when a
 * ConnectionPlace is destroyed.
 */
#include "ipc/pipe_server.h"

#include <QString>
#include <QList>
#include <QStringDecoder>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "ipc/connection.h"
#include "ipc/messages.h"
#include "lib/log.h"
#include "zorv_platform/pipe.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/time.h"

namespace zorv_lib::ipc {
namespace {

namespace asio = boost::asio;
using zorv_platform::pipe::Stream;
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

// Holds one of the state's connection places while the connection lives.
struct ConnectionPlace {
  std::shared_ptr<IpcState> state;
  // The source is left with a null state, so its destructor does nothing and each place is given
  // back once, however often it is moved.
  ConnectionPlace(ConnectionPlace&& other) noexcept : state(std::move(other.state)) {}
  explicit ConnectionPlace(std::shared_ptr<IpcState> s) : state(std::move(s)) {}
  ~ConnectionPlace() {
    if (state) state->live_connections.fetch_sub(1);
  }
};

// The place is a parameter of the coroutine and so lives in its frame: it is released when the
// connection ends, also by an exception.
asio::awaitable<void> placed_connection(ConnectionPlace place, std::optional<std::string> program, Stream stream) {
  co_await ipc_connection(std::move(program), place.state, std::move(stream));
}

// One line the program can read before the close; never waits (the socket's buffer is empty).
void refuse(Stream& stream) {
  const std::string text = write_rpc_response(Json(), std::unexpected(rpc_error(
                                                           kTooManyConnections, "too many programs are connected"))) +
                           "\n";
  (void)::send(stream.native_handle(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  stream.shutdown(Stream::shutdown_send, ignored);
  stream.close(ignored);
}

}  // namespace

// "jo hn/é" becomes "johné". Slashes are dropped, so the result cannot add a folder to the path it
// is put into.
std::string pipe_user_part(const char* user) {
  if (!user) return {};
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decode(QByteArray(user));
  if (decode.hasError()) return {};
  QString kept;
  // UCS-4 joins surrogate pairs, so a letter outside the basic plane is tested as one character.
  for (char32_t c : text.toUcs4())
    if (QChar::isLetterOrNumber(c) || c == '-' || c == '_' || c == '.') kept.append(QString::fromUcs4(&c, 1));
  return kept.toStdString();
}

std::optional<std::filesystem::path> pipe_path() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset; otherwise the path would be relative to the working
  // directory.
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
    // fetch_add returns the count before the addition. With a maximum of 2, callers see 0 and 1
    // and are admitted; the third sees 2 and must take its own addition back.
    if (state->live_connections.fetch_add(1) >= state->max_connections) {
      state->live_connections.fetch_sub(1);
      log(kTransport)->debug("a program was refused: {} programs are connected already", state->max_connections);
      refuse(client->stream);
      continue;
    }
    // ConnectionPlace does not count up itself: it takes over the addition made above.
    std::move(runtime.spawn(placed_connection(ConnectionPlace(state), std::move(client->program), std::move(client->stream)),
                            "ipc connection"))
        .detach();
  }
}

}  // namespace zorv_lib::ipc
