// What the updater's tests make: minisign keys and signatures by Debian's minisign, tar
// archives (also hostile ones, written entry by entry), install folders and small file helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorv_test {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);
std::string base64_of(const std::string& bytes);
// Runs a shell command; its exit status.
int shell(const std::string& command);

// A minisign key pair made without a password in `folder`.
struct MinisignKey {
  fs::path public_file, secret_file;
  std::string pubkey_setting;  // the updater's "pubkey": base64 of the public-key file

  static MinisignKey make(const fs::path& folder, const std::string& name);
  // The manifest's "signature" for `file`: base64 of its .minisig file.
  std::string sign(const fs::path& file) const;
};

struct ArchiveEntry {
  enum class Kind { File, Folder, Link, HardLink, Pipe } kind = Kind::File;
  std::string name;
  std::string content;  // the file's bytes, or the link's target
  int mode = 0644;
};
// A gzip-compressed tar archive of exactly these entries.
std::string make_archive(const std::vector<ArchiveEntry>& entries);

// An install folder of `identifier` whose program is a script that prints `text`.
void make_install_folder(const fs::path& folder, const std::string& identifier, const std::string& text);

}  // namespace zorv_test
