#include "media/body_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zorv_lib::media {
namespace {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// An unnamed file in the temporary folder: no other process can open it, it is gone when
// closed or when the program dies, and a disk file system's page cache serves sendfile faster
// than memory files do.
int unnamed_temporary_file() {
  const char* folder = std::getenv("TMPDIR");
  return ::open(folder && *folder ? folder : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// The fallback: a memory file, sealed against change.
int sealed_memory_file(std::span<const std::uint8_t> bytes) {
  int fd = ::memfd_create("zorv-asset", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!write_all(fd, bytes) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::shared_ptr<const BodyFile> BodyFile::make(std::span<const std::uint8_t> bytes) {
  int fd = unnamed_temporary_file();
  if (fd >= 0 && !write_all(fd, bytes)) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) fd = sealed_memory_file(bytes);
  if (fd < 0) return nullptr;
  return std::shared_ptr<const BodyFile>(new BodyFile(fd, bytes.size()));
}

BodyFile::~BodyFile() { ::close(fd_); }

}  // namespace zorv_lib::media
