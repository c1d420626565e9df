/*
 * Finds the folder the running program was installed in and replaces it as a whole with an
 * unpacked package. One check, holds_program, decides both whether the current folder may be
 * updated and whether a freshly unpacked one may take its place. The replacement goes through a
 * sibling folder with a random name: unpack, check, sync to disk, exchange the two names, then
 * delete the sibling, which by then holds the old program. The steps share no state but the file
 * system, so their order is what keeps the install path whole.
 */
#include "updater/install_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "lib/log.h"

#include "updater/unpack_archive.h"

namespace zorv_lib::updater {
namespace {

namespace fs = std::filesystem;

// A folder is the program's when its marker names the application and its program is there.
std::expected<void, std::string> holds_program(const fs::path& folder, std::string_view identifier) {
  std::ifstream in(folder / kInstallMarker);
  if (!in) return std::unexpected(fmt::format("{} has no {}", folder.string(), kInstallMarker));
  const auto marker = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  // The object test has to come first, because value() throws on JSON of another kind. Text that
  // does not parse gives a discarded value, which is no object either and is refused here too.
  if (!marker.is_object() || marker.value("identifier", std::string()) != identifier)
    return std::unexpected(fmt::format("{} is not an install folder of {}", folder.string(), identifier));
  std::error_code error;
  // symlink_status does not follow links, so a link at bin/zorv is refused even when it points at
  // a real program.
  const auto program = fs::symlink_status(folder / kProgramInFolder, error);
  if (error || !fs::is_regular_file(program) || (program.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return std::unexpected(fmt::format("{} holds no program", folder.string()));
  return {};
}

// For /opt/zorv this gives ".zorv.update-". remove_leftovers finds old staging folders by the same
// prefix that new_staging_path puts before its 16 hex digits, so both have to go through here.
std::string staging_prefix(const fs::path& folder) { return "." + folder.filename().string() + ".update-"; }

// What an install cut short left beside the folder: a new folder never swapped in, or the old
// one swapped out and not yet removed.
void remove_leftovers(const fs::path& folder) {
  std::error_code error;
  const auto prefix = staging_prefix(folder);
  for (const auto& entry : fs::directory_iterator(folder.parent_path(), error)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    // Each removal has an error code of its own, so that one stubborn leftover is logged and the
    // loop goes on.
    std::error_code removal;
    fs::remove_all(entry.path(), removal);
    if (removal) zorv_lib::log("zorv_lib::updater")->warn("the leftover {} could not be removed: {}", entry.path().string(), removal.message());
  }
}

fs::path new_staging_path(const fs::path& folder) {
  std::random_device random;
  // A sibling of the install folder, because a rename cannot cross from one file system to
  // another.
  return folder.parent_path() / fmt::format("{}{:08x}{:08x}", staging_prefix(folder), random(), random());
}

// Written to the disk before the swap, so that a crash of the machine cannot leave the path
// pointing at a folder whose files were never written.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

}  // namespace

std::expected<InstallFolder, std::string> find_install_folder(const fs::path& program, std::string_view identifier) {
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(fmt::format("this program cannot update itself: it was not installed from an update package ({})", why));
  };
  std::error_code error;
  // Links are resolved first, so a program started through a link elsewhere is judged by where its
  // file really lies.
  const auto real = fs::canonical(program, error);
  if (error) return refuse(fmt::format("{} cannot be found: {}", program.string(), error.message()));
  if (real.parent_path().filename() != "bin") return refuse(fmt::format("it runs from {}", real.parent_path().string()));
  const auto folder = real.parent_path().parent_path();
  if (real != folder / kProgramInFolder) return refuse(fmt::format("it runs as {}", real.string()));
  if (auto held = holds_program(folder, identifier); !held) return refuse(held.error());
  // Making the staging folder and exchanging the names both change the parent's entries, so the
  // parent is what must be writable.
  if (::access(folder.parent_path().c_str(), W_OK) != 0)
    return std::unexpected(fmt::format("this program cannot update itself: {} cannot be written", folder.parent_path().string()));
  return InstallFolder{folder};
}

std::expected<void, std::string> install_package(const InstallFolder& target, std::span<const std::uint8_t> archive,
                                                 std::string_view identifier) {
  const auto& folder = target.folder;
  // Comes before the new staging folder is made: that one carries the same prefix and would be
  // removed with the rest.
  remove_leftovers(folder);
  const auto staging = new_staging_path(folder);
  std::error_code error;
  if (!fs::create_directory(staging, error) || error)
    return std::unexpected(fmt::format("the new folder {} could not be made: {}", staging.string(), error.message()));
  // The staging folder will stand at the install path after the exchange, so it takes over the
  // mode of the folder there now.
  fs::permissions(staging, fs::status(folder, error).permissions(), error);
  // Only for failures before the exchange; afterwards the staging path names the old program's
  // folder.
  auto discard = [&](std::string why) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::unexpected(std::move(why));
  };
  if (auto unpacked = unpack_archive(archive, staging); !unpacked) return discard(unpacked.error());
  if (auto held = holds_program(staging, identifier); !held)
    return discard(fmt::format("the package is not an install folder of the program: {}", held.error()));
  sync_folder(staging);
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0)
    return discard(fmt::format("the new folder could not take the place of {}: {}", folder.string(), std::strerror(errno)));
  // The old program now lives under the staging name; the running process keeps its open files.
  fs::remove_all(staging, error);
  // The new program is already in place, so a failure here is only logged and the install still
  // succeeds; the next one tries the removal again.
  if (error) zorv_lib::log("zorv_lib::updater")->warn("the old install folder {} could not be removed: {}", staging.string(), error.message());
  return {};
}

}  // namespace zorv_lib::updater
