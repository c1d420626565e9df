// A private unnamed file holding one asset's bytes, so that answers can be sent from it with
// sendfile: the kernel sends from its pages, nothing is copied per request.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace zorv_lib::media {

class BodyFile {
 public:
  // Nothing when the system cannot make one (the bytes are then sent from memory).
  static std::shared_ptr<const BodyFile> make(std::span<const std::uint8_t> bytes);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  int fd() const { return fd_; }
  std::size_t size() const { return size_; }

 private:
  BodyFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::size_t size_;
};

}  // namespace zorv_lib::media
