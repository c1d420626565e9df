/*
 * Keeps a download in an unnamed file and later gives it back as one read-only span. The object
 * has two phases, told apart by map_: while it is null, append writes; once seal has mapped the
 * file, append refuses and bytes() covers size_ bytes. The object owns the descriptor and the
 * mapping, and a move hands both on together with the size, so that each is released once.
 */
#include "updater/package_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zorv_lib::updater {
namespace {

// Reads errno, so it has to be called right after the call that failed.
std::string system_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

std::expected<PackageFile, std::string> PackageFile::create(const std::filesystem::path& folder) {
  PackageFile file;
  file.fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (file.fd_ < 0) {
    // A file system without unnamed files: a named one, unlinked before anything is written.
    auto name = (folder / "zorv-update-XXXXXX").string();
    // mkostemp writes the chosen name over the X's, which is why it needs a writable string and
    // why the unlink uses that same string.
    file.fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (file.fd_ < 0) return std::unexpected(system_error("the download file could not be made"));
    ::unlink(name.c_str());
  }
  return file;
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)), map_(std::exchange(other.map_, nullptr)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  // The other end takes this one's file and lets it go when it ends.
  std::swap(fd_, other.fd_);
  // The size travels with the mapping because the destructor passes it to munmap as the length.
  std::swap(size_, other.size_);
  std::swap(map_, other.map_);
  return *this;
}

PackageFile::~PackageFile() {
  if (map_) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::uint64_t, std::string> PackageFile::free_space() const {
  struct statvfs info {};
  if (::fstatvfs(fd_, &info) != 0) return std::unexpected(system_error("the free space could not be read"));
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 are 4,096,000 bytes.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::expected<void, std::string> PackageFile::append(std::span<const std::uint8_t> piece) {
  if (map_) return std::unexpected(std::string("the download file is already sealed"));
  while (!piece.empty()) {
    const auto wrote = ::write(fd_, piece.data(), piece.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return std::unexpected(system_error("the download could not be written"));
    // A write may take only part of the piece: if 600 of 1000 bytes went out, the next round
    // writes the remaining 400.
    piece = piece.subspan(static_cast<std::size_t>(wrote));
    size_ += static_cast<std::uint64_t>(wrote);
  }
  return {};
}

std::expected<void, std::string> PackageFile::seal() {
  if (map_) return {};
  // mmap refuses a length of zero, so an empty download gets a clear text of its own.
  if (size_ == 0) return std::unexpected(std::string("the download is empty"));
  void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (map == MAP_FAILED) return std::unexpected(system_error("the download could not be read"));
  map_ = map;
  return {};
}

std::span<const std::uint8_t> PackageFile::bytes() const {
  if (!map_) return {};
  return {static_cast<const std::uint8_t*>(map_), static_cast<std::size_t>(size_)};
}

}  // namespace zorv_lib::updater
