/*
 * Decides which peer user ids are admitted, and finds a process's program by reading its /proc exe
 * link.
 */
#include <unistd.h>

#include <array>
#include <string>

#include "zorv_platform/pipe.h"

namespace zorv_platform::pipe {

bool admitted_uid(uid_t peer, uid_t self) { return peer == self || peer == 0; }

std::optional<std::string> process_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // The named-pipe form reads into 1,024 units with room for the terminator.
  constexpr std::size_t kLimit = 1023;
  std::array<char, kLimit + 1> buffer{};
  auto link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target without saying so: 1,024 bytes fill the buffer and may be
  // incomplete, so that counts as no path.
  if (n <= 0 || static_cast<std::size_t>(n) > kLimit) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace zorv_platform::pipe
