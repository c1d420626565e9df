/*
 * Carries an update from the release manifest to the install folder in steps tied together by a
 * number, the rid. check() stores a newer release under a fresh rid, download() fetches its
 * package and keeps it once the signature holds, and install() hands the verified bytes to
 * install_package() and lets them go. mutex_ is held just long enough to use the table of pending
 * updates, while an update's own mutex is held through its slow work, so a long download does not
 * block check().
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include "lib/log.h"
#include "updater/install_folder.h"
#include "updater/package_file.h"
#include "zorv_lib/config/plugin_settings.h"
#include "zorv_lib/config/update_signature.h"

namespace zorv_lib::updater {
namespace {

using nlohmann::json;

auto logger() { return zorv_lib::log("zorv_lib::updater"); }

// Progress is reported in steps of at least this many bytes, and at the end.
constexpr std::uint64_t kProgressStep = 1 << 20;

std::string mebibytes(std::uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace

// Held by shared pointer, so a running operation keeps its update alive after the table's lock is
// released. `release` is filled in before the entry enters the table and does not change
// afterwards.
struct Updater::Pending {
  Release release;
  std::mutex mutex;                    // guards package; held across its download or install
  std::optional<PackageFile> package;  // verified, once downloaded
};

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}
Updater::~Updater() = default;

// Asks the endpoints in their order and takes the first usable answer, even if a later one would
// offer a newer version. Entries that are not strings are passed over.
std::expected<std::optional<Release>, std::string> Updater::fetch_release() const {
  const auto endpoints = options_.settings.value("endpoints", json::array());
  if (!endpoints.is_array() || endpoints.empty()) return std::unexpected(std::string(config::updater_text::kNoEndpoints));
  std::string failure(config::updater_text::kBadRelease);
  for (const auto& endpoint : endpoints) {
    if (!endpoint.is_string()) continue;
    const auto url = fill_endpoint(endpoint.get<std::string>(), options_.current_version);
    auto fetched = https_get_text(url, options_.manifest_limits);
    if (!fetched) {
      logger()->warn("the release manifest at {} could not be fetched: {}", url, fetched.error());
      continue;
    }
    // An update server that picks the answer for the asking version says "nothing newer" so.
    if (fetched->status == 204) {
      logger()->info("the update server at {} has no update for {}", url, options_.current_version);
      // Ends the search with success: later endpoints are not asked.
      return std::optional<Release>();
    }
    std::string why;
    auto release = read_release(fetched->body, &why);
    if (release) return std::optional<Release>(std::move(*release));
    logger()->warn("the release manifest at {} is not usable: {}", url, why);
    // A manifest that was fetched but is unusable says more than a failed fetch, so its error is
    // kept. If the first endpoint's manifest is unusable and the second cannot be reached, the
    // first one's error is returned.
    failure = release.error();
  }
  return std::unexpected(failure);
}

std::expected<std::optional<json>, std::string> Updater::check() {
  auto release = fetch_release();
  if (!release) return std::unexpected(release.error());
  if (!*release) return std::optional<json>();
  auto current = config::parse_semver(options_.current_version);
  if (!current) return std::unexpected(current.error());
  if (config::compare_precedence((*release)->semver, *current) <= 0) return std::optional<json>();
  // An update this program could never put in its place is not offered: the page would ask to
  // restart into it, and every try would fail the same way.
  if (auto folder = find_install_folder(options_.program, options_.identifier); !folder) {
    logger()->info("the update {} is not offered: {}", (*release)->version, folder.error());
    return std::optional<json>();
  }
  auto entry = std::make_shared<Pending>();
  entry->release = std::move(**release);
  const auto& r = entry->release;
  json answer{{"currentVersion", options_.current_version},
              {"version", r.version},
              {"date", r.pub_date ? json(*r.pub_date) : json(nullptr)},
              {"body", r.notes ? json(*r.notes) : json(nullptr)},
              {"rawJson", json::parse(r.raw_json, nullptr, false)}};
  std::lock_guard lock(mutex_);
  // The number is read and advanced under one lock, so two checks at the same time cannot get the
  // same rid.
  answer["rid"] = next_rid_;
  pending_[next_rid_++] = std::move(entry);
  return std::optional<json>(std::move(answer));
}

std::expected<std::shared_ptr<Updater::Pending>, std::string> Updater::pending(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(rid);
  if (it == pending_.end()) return std::unexpected(fmt::format("there is no update {}: check for updates first", rid));
  return it->second;
}

std::expected<void, std::string> Updater::download(std::uint64_t rid, const ProgressSink& progress) {
  auto entry = pending(rid);
  if (!entry) return std::unexpected(entry.error());
  // A second download of the same rid waits here, then fetches again and replaces the package.
  std::lock_guard lock((*entry)->mutex);
  const auto& release = (*entry)->release;
  // The key is read before anything is fetched, so an unusable setting costs no transfer.
  auto key = config::parse_update_key(options_.settings.value("pubkey", std::string()));
  if (!key) return std::unexpected(key.error());
  auto file = PackageFile::create(options_.download_folder);
  if (!file) return std::unexpected(file.error());
  std::uint64_t unreported = 0;
  auto fetched = https_get(release.url, options_.package_limits,
                           {.on_length =
                                [&](std::optional<std::uint64_t> length) -> std::expected<void, std::string> {
                                  // Before a byte is written: a package the folder cannot hold would
                                  // fill it up first. Unannounced, it may grow to the cap.
                                  const auto needed = length.value_or(options_.package_limits.largest_body);
                                  auto free = file->free_space();
                                  if (!free) return std::unexpected(free.error());
                                  // Free space equal to the need is enough. Returning an error
                                  // here stops the transfer before Started is sent.
                                  if (*free < needed)
                                    return std::unexpected(fmt::format(
                                        "there is not enough free space for it in {}: {} needed, {} free",
                                        options_.download_folder.string(), mebibytes(needed), mebibytes(*free)));
                                  progress({{"event", "Started"},
                                            {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
                                  return {};
                                },
                            .on_data = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
                              if (auto wrote = file->append(piece); !wrote) return wrote;
                              unreported += piece.size();
                              // With pieces of 600000 bytes the first stays unreported; the second
                              // brings the count to 1200000, which is sent as one chunk and sets
                              // the count back to 0.
                              if (unreported >= kProgressStep) {
                                progress({{"event", "Progress"}, {"data", {{"chunkLength", std::exchange(unreported, 0)}}}});
                              }
                              return {};
                            }});
  if (!fetched) {
    logger()->warn("the update {} could not be downloaded from {}: {}", release.version, release.url, fetched.error());
    return std::unexpected(fmt::format("the update could not be downloaded: {}", fetched.error()));
  }
  if (unreported) progress({{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
  // Means that the bytes have arrived, not that they are accepted: the signature is checked after
  // this, and download() can still fail.
  progress({{"event", "Finished"}});
  if (auto sealed = file->seal(); !sealed) return std::unexpected(sealed.error());
  // The signature is checked on the sealed file's bytes, and the same file object is then kept for
  // install(). If the check fails, the new file is dropped and a package from an earlier download
  // of this rid stays in place.
  if (auto verified = config::verify_update_signature(*key, release.signature, file->bytes()); !verified) {
    logger()->warn("the update {} from {} is refused: {}", release.version, release.url, verified.error());
    return std::unexpected(verified.error());
  }
  (*entry)->package = std::move(*file);
  return {};
}

std::expected<void, std::string> Updater::install(std::uint64_t rid) {
  auto entry = pending(rid);
  if (!entry) return std::unexpected(entry.error());
  // Looked up before the package is touched, so a failure here keeps the download for another try.
  auto folder = find_install_folder(options_.program, options_.identifier);
  if (!folder) return std::unexpected(folder.error());
  // Takes both locks without risk of deadlock. The first lets one install of this updater run at a
  // time, and the second keeps a download from replacing the package while it is read.
  std::scoped_lock lock(install_mutex_, (*entry)->mutex);
  if (!(*entry)->package) return std::unexpected(std::string("the update has not been downloaded"));
  auto installed = install_package(*folder, (*entry)->package->bytes(), options_.identifier);
  // Tried, the package is let go either way: one that failed would fail again, and it holds its
  // whole size in the download folder while it is open.
  (*entry)->package.reset();
  if (!installed) {
    logger()->warn("the update {} could not be installed: {}", (*entry)->release.version, installed.error());
    return std::unexpected(fmt::format("the update could not be installed: {}", installed.error()));
  }
  logger()->info("the update {} is installed in {}", (*entry)->release.version, folder->folder.string());
  return {};
}

std::expected<void, std::string> Updater::download_and_install(std::uint64_t rid, const ProgressSink& progress) {
  // Checked up front to spare a download that could not be installed. install() looks again, as
  // the folder may have changed in the meantime.
  if (auto folder = find_install_folder(options_.program, options_.identifier); !folder)
    return std::unexpected(folder.error());
  if (auto downloaded = download(rid, progress); !downloaded) return downloaded;
  return install(rid);
}

}  // namespace zorv_lib::updater
