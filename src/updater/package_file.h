// A downloaded update package: a private file with no name (created 0600 in the temporary
// folder and unlinked at once, so nothing else can open or swap it), written as it arrives,
// then mapped read-only so that the bytes verified are the bytes unpacked.
//
// Threading: one thread at a time; the object may move between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace zorv_lib::updater {

class PackageFile {
 public:
  // A new empty file in `folder` (the system's temporary folder by default).
  static std::expected<PackageFile, std::string> create(
      const std::filesystem::path& folder = std::filesystem::temp_directory_path());

  PackageFile(PackageFile&&) noexcept;
  PackageFile& operator=(PackageFile&&) noexcept;
  ~PackageFile();

  // The bytes free for an unprivileged writer on the file system that holds the file.
  std::expected<std::uint64_t, std::string> free_space() const;
  std::expected<void, std::string> append(std::span<const std::uint8_t> piece);
  // Ends writing and maps the file; bytes() is empty before.
  std::expected<void, std::string> seal();
  std::span<const std::uint8_t> bytes() const;
  std::uint64_t size() const { return size_; }
  int descriptor_for_testing() const { return fd_; }

 private:
  PackageFile() = default;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  void* map_ = nullptr;
};

}  // namespace zorv_lib::updater
