/*
 * Reads a tar archive from memory one entry at a time and writes what it accepts below a target
 * folder through libarchive's disk writer. An entry's name, kind and link target are checked
 * before the writer sees it, and the writer's own options check again against what is on disk.
 * Reader and writer move in step: header, data blocks, finish, then the next header. The first
 * refusal or error ends the run with a message.
 */
#include "updater/unpack_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

namespace zorv_lib::updater {
namespace {

namespace fs = std::filesystem;

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's name as a path inside the folder: "./" and empty parts dropped; nothing for the
// folder itself; an error for a name that leaves the folder.
std::expected<std::optional<fs::path>, std::string> inside_name(std::string_view name) {
  if (name.starts_with('/')) return std::unexpected(fmt::format("the package holds an absolute path: {}", name));
  fs::path out;
  // Rebuilds the name part by part: "./bin//zorv" becomes "bin/zorv", and "./" leaves nothing. A
  // ".." is refused wherever it stands, even in "a/../b".
  while (!name.empty()) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(std::string("the package holds a path that leaves its folder"));
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A link may only point down: it then resolves inside the folder whatever other links it meets.
bool points_down(std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    // "lib/../bin" is refused too, because where ".." leads depends on what "lib" turns out to be
    // when the link is followed.
    if (target.substr(0, slash) == "..") return false;
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
  }
  return true;
}

std::string reason(archive* a, std::string_view what) {
  // libarchive may have no text for an error, and a null pointer must not reach the formatter.
  const char* text = archive_error_string(a);
  return fmt::format("{}: {}", what, text ? text : "unknown error");
}

}  // namespace

std::expected<void, std::string> unpack_archive(std::span<const std::uint8_t> bytes, const fs::path& into,
                                                const UnpackLimits& limits) {
  std::error_code error;
  // Without links in the folder's own path, the engine's check against links applies to the
  // archive's own entries only.
  const fs::path root = fs::canonical(into, error);
  if (error) return std::unexpected(fmt::format("the folder {} cannot be used: {}", into.string(), error.message()));

  std::unique_ptr<archive, ReaderDeleter> in(archive_read_new());
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(reason(in.get(), "the package is not an archive"));
  std::unique_ptr<archive, WriterDeleter> out(archive_write_disk_new());
  // With PERM the modes set below are applied without the umask. NO_OVERWRITE keeps a later entry
  // of the same name from replacing an earlier file.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);

  std::uint64_t total = 0, entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(in.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    // Anything but a clean result ends the run, a mere warning from the reader included.
    if (next != ARCHIVE_OK) return std::unexpected(reason(in.get(), "the package cannot be read"));
    // Counted before the name is looked at, so entries for the folder itself use up the limit as
    // well.
    if (++entries > limits.most_entries) return std::unexpected(std::string("the package holds too many entries"));
    const char* raw_name = archive_entry_pathname(entry);
    auto name = inside_name(raw_name ? raw_name : "");
    if (!name) return std::unexpected(name.error());
    if (!*name) continue;
    if (archive_entry_hardlink(entry))
      return std::unexpected(fmt::format("the package holds a hard link: {}", raw_name));
    const auto type = archive_entry_filetype(entry);
    // Drops the set-id and sticky bits and write access for group and others: 04777 becomes 0755
    // and 0666 becomes 0644.
    const auto perm = archive_entry_perm(entry) & 0755;
    if (type == AE_IFDIR) {
      // The owner keeps full access, so that files can be created inside and the folder can be
      // removed later: 0555 becomes 0755.
      archive_entry_set_perm(entry, perm | 0700);
    } else if (type == AE_IFREG) {
      archive_entry_set_perm(entry, perm | 0600);
      // Adds the size the header declares, so an oversized file is refused before its data is
      // written. A negative size counts as 0 instead of turning into a huge unsigned number.
      total += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
      if (total > limits.largest_total) return std::unexpected(std::string("the package unpacks to too much"));
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !points_down(target))
        return std::unexpected(fmt::format("the package holds a link that leaves its folder: {}", raw_name));
    } else {
      return std::unexpected(fmt::format("the package holds something other than files and folders: {}", raw_name));
    }
    const auto path = root / **name;
    // The writer gets the cleaned path below the resolved root, not the name from the archive.
    archive_entry_set_pathname(entry, path.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(reason(out.get(), fmt::format("{} could not be unpacked", raw_name)));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = archive_read_data_block(in.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) return std::unexpected(reason(in.get(), "the package cannot be read"));
        // The offset places the block, as the blocks of a sparse file need not follow one another.
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return std::unexpected(reason(out.get(), fmt::format("{} could not be written", raw_name)));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(reason(out.get(), fmt::format("{} could not be written", raw_name)));
  }
  // libarchive puts off the final modes and times of folders until the close, so an error can
  // still appear here.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(reason(out.get(), "the package could not be unpacked"));
  // An archive that holds nothing but "./" has one entry and does not count as empty.
  if (entries == 0) return std::unexpected(std::string("the package is empty"));
  return {};
}

}  // namespace zorv_lib::updater
