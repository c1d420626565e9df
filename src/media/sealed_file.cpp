/*
 * Copies the bytes into an anonymous memory file, seals it and hands out shared owners; the
 * descriptor closes when the last one goes.
 */
#include "media/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zorv_lib::media {

std::shared_ptr<const SealedFile> SealedFile::make(std::span<const std::uint8_t> bytes) {
  int fd = ::memfd_create("zorv-asset", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  std::size_t written = 0;
  while (written < bytes.size()) {
    auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    written += static_cast<std::size_t>(n);
  }
  // The seals go on after the copy, since F_SEAL_WRITE would refuse it; F_SEAL_SEAL then locks the
  // set itself.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<const SealedFile>(new SealedFile(fd, bytes.size()));
}

SealedFile::~SealedFile() { ::close(fd_); }

}  // namespace zorv_lib::media
