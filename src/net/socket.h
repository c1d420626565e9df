// Blocking loopback TCP sockets for the local servers: an owning descriptor and a bound listener.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <string>
#include <system_error>
#include <utility>

namespace zorv_lib::net {

// Owns one file descriptor; closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A listening TCP socket on 127.0.0.1:`port` (0 for any free port), address reuse on, as
// std's listeners do, so a restart right after quitting gets its port back.
std::expected<Fd, std::error_code> bind_loopback(std::uint16_t port, int backlog = 128);

// The port a bound socket listens on.
std::uint16_t local_port(const Fd& socket);

// "<reason> (os error <n>)", the form in which the program's logs and dialogs show a socket error.
std::string describe(const std::error_code& error);

// Writes all of `data`; false on error or time-out.
bool write_all(int fd, const void* data, std::size_t size);

// Writes both parts in as few sends as possible, so a short head and its body leave in one
// segment instead of waiting for the peer's acknowledgement of the head.
bool write_all(int fd, std::string_view head, std::span<const std::uint8_t> body);

}  // namespace zorv_lib::net
