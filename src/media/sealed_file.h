// An in-memory file holding one asset's bytes, sealed against change, so that answers can be
// sent from it with sendfile: the kernel copies from its pages, nothing is copied per request.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace zorv_lib::media {

class SealedFile {
 public:
  // Nothing when the system cannot make one (the bytes are then sent from memory).
  static std::shared_ptr<const SealedFile> make(std::span<const std::uint8_t> bytes);
  ~SealedFile();
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;

  int fd() const { return fd_; }
  std::size_t size() const { return size_; }

 private:
  SealedFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::size_t size_;
};

}  // namespace zorv_lib::media
