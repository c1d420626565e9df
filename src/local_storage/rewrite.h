// Writes the webview's localStorage database anew, so that old values and deleted keys left in
// its files are gone. Asked for with a marker file; run while no webview holds the database.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zorv_lib::local_storage {

using Entry = std::pair<std::string, std::string>;  // key and value bytes

inline constexpr std::string_view kMarker = "rewrite-local-storage";

// The database folder of the program's webview profile inside the local-data folder.
std::filesystem::path database_folder(const std::filesystem::path& data_folder);

// Leaves the marker (the body of local_storage_rewrite); the error text of the system on failure.
std::expected<void, std::string> mark_for_rewrite(const std::filesystem::path& data_folder);

// Every live entry of an existing database, in key order.
std::expected<std::vector<Entry>, std::string> read_database(const std::filesystem::path& folder);

struct AttemptError {
  bool in_use = false;  // the only kind worth trying again
  std::string text;
};

// One attempt on `database`: the number of entries written.
std::expected<std::size_t, AttemptError> rewrite_once(const std::filesystem::path& database);

// With the marker present, up to `tries` attempts 100 ms apart while the database is in use;
// the marker is removed on success. Outcomes are logged.
void rewrite_local_storage(const std::filesystem::path& data_folder, const std::filesystem::path& database, int tries);

}  // namespace zorv_lib::local_storage
