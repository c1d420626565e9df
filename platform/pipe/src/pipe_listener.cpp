#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorv_platform/pipe.h"

namespace zorv_platform::pipe {
namespace {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(folder.c_str(), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected(folder.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return std::unexpected(folder.string() + " is open to other users");
  return {};
}

bool someone_answers(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN;
  ::close(fd);
  return live;
}

// Clears the way for bind: only a dead socket of ours may be removed.
std::expected<void, std::string> clear_leftover(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(path.c_str(), errno));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(path.string() + " exists and is not a socket of ours");
  if (someone_answers(path)) return std::unexpected("another process already serves " + path.string());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(path.c_str(), errno));
  return {};
}

// A name beside `path` for the socket until it listens: hidden, random, and (for the names we
// serve on, "zorv-ipc-" and more) no longer than `path`.
std::filesystem::path staging_name(const std::filesystem::path& path) {
  std::uint32_t random = 0;
  while (::getrandom(&random, sizeof(random), 0) < 0 && errno == EINTR) {
  }
  char name[16];
  std::snprintf(name, sizeof(name), ".%08x", random);
  return path.parent_path() / name;
}

}  // namespace

std::expected<PipeListener, std::string> PipeListener::open(asio::io_context& io, const std::filesystem::path& path) {
  // The socket is bound and made to listen under a passing name, and only then given its own:
  // a program that finds the name can connect at once, and a server starting meanwhile finds
  // a live socket, never one it would take for a dead one and replace.
  const auto staging = staging_name(path);
  if (std::max(path.native().size(), staging.native().size()) >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(path.string() + ": the path is too long");
  if (auto ok = check_private_folder(path.parent_path()); !ok) return std::unexpected(ok.error());
  if (auto ok = clear_leftover(path); !ok) return std::unexpected(ok.error());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_text("socket", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, staging.c_str(), sizeof(addr.sun_path) - 1);
  // The folder is private, so the moment between bind and chmod shows the socket to nobody.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(path.c_str(), err));
  }
  struct stat st{};
  if (::chmod(staging.c_str(), 0600) != 0 || ::lstat(staging.c_str(), &st) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::link(staging.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(staging.c_str());
    // Another server took the name since the leftover was cleared.
    if (err == EEXIST && someone_answers(path)) return std::unexpected("another process already serves " + path.string());
    return std::unexpected(errno_text(path.c_str(), err));
  }
  ::unlink(staging.c_str());
  return PipeListener(io, fd, path, st.st_dev, st.st_ino);
}

PipeListener::PipeListener(asio::io_context& io, int fd, std::filesystem::path path, dev_t dev, ino_t ino)
    : acceptor_(io, Protocol(), fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

PipeListener::PipeListener(PipeListener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_),
      owns_file_(other.owns_file_),
      on_refused_(std::move(other.on_refused_)) {
  other.owns_file_ = false;
}

PipeListener::~PipeListener() {
  if (!owns_file_) return;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
}

asio::awaitable<std::expected<Client, std::error_code>> PipeListener::accept() {
  for (;;) {
    boost::system::error_code ec;
    Stream stream(acceptor_.get_executor());
    co_await acceptor_.async_accept(stream, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));

    ucred cred{};
    socklen_t size = sizeof(cred);
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
      stream.close(ec);
      if (on_refused_) on_refused_(static_cast<uid_t>(-1), 0);
      continue;
    }
    if (!admitted_uid(cred.uid, ::geteuid())) {
      stream.close(ec);
      if (on_refused_) on_refused_(cred.uid, cred.pid);
      continue;
    }
    Client client{std::move(stream), cred.uid, cred.pid, process_path(cred.pid)};
    co_return std::move(client);
  }
}

}  // namespace zorv_platform::pipe
