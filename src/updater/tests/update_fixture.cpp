/*
 * Makes the material for the updater's tests: install folders, gzip-compressed tar archives built
 * in memory with libarchive, and signing keys and signatures. The latter come from the minisign
 * command, which has to be installed where the shell finds it, and are handed back in base64.
 * Failing commands and archive headers are reported as gtest expectations, so a broken set-up
 * shows up in the test that asked for it.
 */
#include "update_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorv_test {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string base64_of(const std::string& bytes) {
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a closing zero
  // byte. 5 bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize cuts the zero off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // std::system gives a wait status, not the exit code itself. A command ended by a signal gives
  // -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// -W makes a key without a password, so that no prompt holds up the test, and -f overwrites an
// earlier pair. The paths stand in single quotes and must not contain one.
MinisignKey MinisignKey::make(const fs::path& folder, const std::string& name) {
  MinisignKey key{folder / (name + ".pub"), folder / (name + ".key"), {}};
  EXPECT_EQ(shell("minisign -G -W -f -p '" + key.public_file.string() + "' -s '" + key.secret_file.string() +
                  "' >/dev/null"),
            0);
  key.pubkey_setting = base64_of(read_text(key.public_file));
  return key;
}

std::string MinisignKey::sign(const fs::path& file) const {
  const auto signature = fs::path(file.string() + ".minisig");
  // An earlier signature is removed first, so that a failed signing cannot pass off the old file
  // as its result.
  fs::remove(signature);
  EXPECT_EQ(shell("minisign -S -s '" + secret_file.string() + "' -m '" + file.string() + "' -x '" +
                  signature.string() + "' >/dev/null"),
            0);
  return base64_of(read_text(signature));
}

std::string make_archive(const std::vector<ArchiveEntry>& entries) {
  archive* out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  archive_write_add_filter_gzip(out);
  std::string bytes;
  // libarchive hands over its finished blocks through this callback, and `bytes` reaches it as the
  // client data. Returning the full size says that the whole block was taken.
  archive_write_open(
      out, &bytes, nullptr,
      [](archive*, void* data, const void* block, size_t size) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(block), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header ahead of the data, so it must equal what
        // archive_write_data is given below.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveEntry::Kind::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::HardLink:
        archive_entry_set_filetype(entry, AE_IFREG);
        // For both kinds of link `content` holds the target, which travels in the header; a hard
        // link gets no data of its own.
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::Pipe: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    EXPECT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty())
      archive_write_data(out, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes out what the tar and gzip layers still hold back, so `bytes` is complete only
  // after this.
  archive_write_close(out);
  archive_write_free(out);
  return bytes;
}

// `text` is both the version in the marker and what the program prints, so a test can tell two
// installs apart either way. It goes unescaped into a shell script and into JSON, so it must not
// contain quotes.
void make_install_folder(const fs::path& folder, const std::string& identifier, const std::string& text) {
  fs::create_directories(folder / "bin");
  write_text(folder / "bin/zorv", "#!/bin/sh\necho '" + text + "'\n");
  // A newly written file has no execute bit, and the updater does not accept a folder whose
  // program its owner cannot execute.
  fs::permissions(folder / "bin/zorv", fs::perms(0755));
  write_text(folder / "install.json", "{\"identifier\": \"" + identifier + "\", \"version\": \"" + text + "\"}\n");
}

}  // namespace zorv_test
