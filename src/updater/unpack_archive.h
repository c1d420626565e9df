// Unpacks an update package (a tar archive, compressed or not) into an empty folder, refusing
// every entry that could land outside it or be more than a file: absolute names, "..",
// symbolic links that point up or to an absolute path, hard links, devices and pipes. Modes
// keep their owner-execute bits but lose set-id bits and write access for others.
//
// Threading: any thread; blocks while it writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace zorv_lib::updater {

struct UnpackLimits {
  std::uint64_t largest_total = 8ull << 30;  // bytes of all files together
  std::uint64_t most_entries = 200'000;
};

// On failure the folder may hold part of the archive: the caller removes it.
std::expected<void, std::string> unpack_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& into,
                                                const UnpackLimits& limits = {});

}  // namespace zorv_lib::updater
