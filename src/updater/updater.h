// The updater: checks the endpoint's release manifest against the program's version, downloads
// the package of this platform into a private file (after checking that the download folder has
// room for it), verifies its minisign signature with the update key before anything is unpacked,
// and installs it over the program's install folder.
//
// Threading: every call may come from any thread and blocks (network, disk): call it on the
// blocking pool. The table of found updates is guarded by one mutex, never held across a
// download or an install; one install runs at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "updater/https_get.h"
#include "updater/release_manifest.h"

namespace zorv_lib::updater {

struct UpdaterOptions {
  nlohmann::json settings = nlohmann::json::object();  // the plugin settings stored under "updater"
  std::string current_version;
  std::string identifier;
  std::filesystem::path program;  // the running program's file, as it was at start
  HttpsGetLimits manifest_limits{.time_limit = std::chrono::seconds(30), .largest_body = 1 << 20};
  // The body cap is the largest package taken (a setting): what a release of this program can be.
  // The whole package is kept before its signature can be checked; the folder must hold it.
  HttpsGetLimits package_limits{.time_limit = std::chrono::minutes(30), .largest_body = 1ull << 30};
  std::filesystem::path download_folder = std::filesystem::temp_directory_path();
};

// A download's course, as the framework's updater reports it:
// {"event":"Started","data":{"contentLength":n|null}}, {"event":"Progress","data":{"chunkLength":n}},
// {"event":"Finished"}.
using ProgressSink = std::function<void(const nlohmann::json& event)>;

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  ~Updater();

  // Nothing when the manifest's version is not newer than the program's, when the endpoint
  // answers "204 No Content", or when this program cannot update itself (not run from an install
  // folder: the log says why); else the update: {rid, currentVersion, version, date, body, rawJson}.
  std::expected<std::optional<nlohmann::json>, std::string> check();
  std::expected<void, std::string> download(std::uint64_t rid, const ProgressSink& progress);
  std::expected<void, std::string> install(std::uint64_t rid);
  // Refuses before downloading when the program cannot update itself.
  std::expected<void, std::string> download_and_install(std::uint64_t rid, const ProgressSink& progress);

 private:
  struct Pending;
  // The first usable manifest of the endpoints; nothing when one says it has no update.
  std::expected<std::optional<Release>, std::string> fetch_release() const;
  std::expected<std::shared_ptr<Pending>, std::string> pending(std::uint64_t rid);

  const UpdaterOptions options_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;  // guarded by mutex_
  std::uint64_t next_rid_ = 1;                                 // guarded by mutex_
  std::mutex install_mutex_;                                   // one install at a time
};

}  // namespace zorv_lib::updater
