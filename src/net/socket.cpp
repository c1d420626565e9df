/*
 * Opens listening sockets on the loopback address and writes whole buffers to connected ones. An
 * Fd owns what is opened here, so an early return closes it, while the writers borrow a plain
 * descriptor and leave closing to the caller.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace zorv_lib::net {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<Fd, std::error_code> bind_loopback(std::uint16_t port, int backlog) {
  // Reads errno while the return value is made, before the Fd's destructor closes the socket and
  // may change it.
  auto fail = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail();
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::listen(fd.get(), backlog) != 0) return fail();
  return fd;
}

std::uint16_t local_port(const Fd& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Port 0 stands for failure, as a bound TCP socket has another.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::string describe(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

bool write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which ends the
    // process by default; now it is an error return.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view head, std::span<const std::uint8_t> body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(body.data()), body.size()}};
  iovec* next = parts;
  int count = body.empty() ? 1 : 2;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto sent = static_cast<std::size_t>(n);
    // Steps over the parts sent whole, then moves into the one cut short. With a head of 10 bytes,
    // a body of 100 and 30 sent, the head is passed and the body goes on from byte 20 with 80
    // left.
    while (count > 0 && sent >= next->iov_len) {
      sent -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + sent;
      next->iov_len -= sent;
    }
  }
  return true;
}

}  // namespace zorv_lib::net
