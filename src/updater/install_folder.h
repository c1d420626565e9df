// The program's install folder and its replacement by an update.
//
// An installed program lives in a folder of its own, as the packaging script makes it:
//   <folder>/bin/zorv        the program
//   <folder>/install.json    {"identifier": "<application identifier>", "version": "…"}
// An update package is that whole folder as a tar archive. It is unpacked into a new folder
// beside the old one and swapped in with one atomic rename (RENAME_EXCHANGE), so that at every
// moment the folder's path holds either the old program or the new one, each whole; a failure
// or a kill before the swap leaves the old one untouched, and leftovers are removed by the next
// install.
//
// Threading: any thread; install_package blocks while it unpacks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zorv_lib::updater {

inline constexpr std::string_view kInstallMarker = "install.json";
inline constexpr std::string_view kProgramInFolder = "bin/zorv";

struct InstallFolder {
  std::filesystem::path folder;  // without links in its path
};

// The install folder of the program at `program` (the running one: /proc/self/exe), when it
// was installed that way for `identifier`; else why it cannot update itself.
std::expected<InstallFolder, std::string> find_install_folder(const std::filesystem::path& program,
                                                              std::string_view identifier);

// Puts the verified package `archive` in the place of `target` (see above).
std::expected<void, std::string> install_package(const InstallFolder& target, std::span<const std::uint8_t> archive,
                                                 std::string_view identifier);

}  // namespace zorv_lib::updater
