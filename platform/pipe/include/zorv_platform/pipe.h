// The local socket other programs of the same user reach us on: a Unix domain stream
// socket in a private runtime folder. It stands in for a named pipe whose security
// descriptor admits only the user and the system account.
//
// Threading: open() anywhere; accept() from one coroutine at a time on the io_context the
// listener was opened with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace zorv_platform::pipe {

using Stream = boost::asio::local::stream_protocol::socket;

// A connected client that passed the uid check, with what we know of its process.
struct Client {
  Stream stream;
  uid_t uid = 0;
  pid_t pid = 0;
  std::optional<std::string> program;  // executable path; none when it cannot be read
};

// Whether a peer running as `peer` may talk to a server running as `self`: the same user,
// or root (the system account).
bool admitted_uid(uid_t peer, uid_t self);

// The executable of process `pid` from /proc; none when unreadable or longer than 1,023 bytes.
std::optional<std::string> process_path(pid_t pid);

class PipeListener {
 public:
  // Called with the uid of every peer refused before a byte is read.
  using OnRefused = std::function<void(uid_t uid, pid_t pid)>;

  // Binds `path` (mode 0600) in its folder, which must be a directory of ours with no access
  // for others. A socket left behind by an ended run of ours is replaced; a live one (some
  // process answers on it) or anything that is not our own socket is never touched, and
  // opening fails with a text saying so.
  static std::expected<PipeListener, std::string> open(boost::asio::io_context& io, const std::filesystem::path& path);

  PipeListener(PipeListener&&) noexcept;
  PipeListener& operator=(PipeListener&&) = delete;
  // Removes the socket file, if it is still the one this listener bound.
  ~PipeListener();

  // The next admitted client. Peers of other users are closed unread and skipped.
  boost::asio::awaitable<std::expected<Client, std::error_code>> accept();

  void on_refused(OnRefused callback) { on_refused_ = std::move(callback); }
  const std::filesystem::path& path() const { return path_; }

 private:
  PipeListener(boost::asio::io_context& io, int fd, std::filesystem::path path, dev_t dev, ino_t ino);

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool owns_file_ = true;
  OnRefused on_refused_;
};

}  // namespace zorv_platform::pipe
