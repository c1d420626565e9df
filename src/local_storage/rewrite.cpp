/*
 * Copies the live entries of a LevelDB database into a new one and swaps the folders.
 * rewrite_local_storage starts only when the marker from mark_for_rewrite exists, and repeats
 * rewrite_once while the database is in use. An attempt locks the database, reads a copy of it,
 * writes and checks the new one, then renames twice. The work folder beside the database holds
 * each stage, so an attempt cut off between the renames can be undone by the next.
 */
#include "local_storage/rewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/log.h"

namespace zorv_lib::local_storage {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "zorv_lib::local_storage";

// For failures that waiting does not mend: in_use is false, so rewrite_local_storage gives up at
// once.
std::unexpected<AttemptError> fail(std::string text) { return std::unexpected(AttemptError{false, std::move(text)}); }

std::string step(std::string_view name, std::string_view cause) { return fmt::format("{}: {}", name, cause); }

// Holds the database's LOCK so no webview opens it meanwhile. Chromium takes a process-owned
// record lock; an open-file-description lock conflicts with it even inside this process, which
// hosts the webview's browser side.
class DatabaseLock {
 public:
  static std::optional<DatabaseLock> take(const fs::path& lock_file) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    // Zeroed on purpose: a start and length of 0 cover the whole file, and this kind of lock
    // requires l_pid to be 0.
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      // Closing any descriptor of the file drops every record lock this process holds on
      // it, the engine's included: keep it open instead (a few per run at most).
      static std::mutex mutex;
      static std::vector<int> parked;
      std::lock_guard hold(mutex);
      parked.push_back(fd);
      return std::nullopt;
    }
    return DatabaseLock(fd);
  }
  // The source is left with -1; otherwise its destructor would close the descriptor and drop the
  // lock the new object holds.
  DatabaseLock(DatabaseLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~DatabaseLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  int fd_;
};

std::expected<void, std::string> write_database(const fs::path& folder, const std::vector<Entry>& entries) {
  leveldb::Options options;
  options.create_if_missing = true;
  // A folder that already holds a database is an error, so entries are not mixed with leftovers.
  options.error_if_exists = true;
  leveldb::DB* raw = nullptr;
  auto status = leveldb::DB::Open(options, folder.string(), &raw);
  if (!status.ok()) return std::unexpected(step("create", status.ToString()));
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteOptions sync;
  sync.sync = true;
  for (const auto& [key, value] : entries) {
    leveldb::WriteBatch batch;
    batch.Put(key, value);
    if (status = db->Write(leveldb::WriteOptions(), &batch); !status.ok())
      return std::unexpected(step("write", status.ToString()));
  }
  // Everything into table files, so the folder holds no log of the writes.
  db->CompactRange(nullptr, nullptr);
  leveldb::WriteBatch empty;
  if (status = db->Write(sync, &empty); !status.ok()) return std::unexpected(step("flush", status.ToString()));
  db.reset();
  return {};
}

}  // namespace

fs::path database_folder(const fs::path& data_folder) {
  return data_folder / "webview" / "Local Storage" / "leveldb";
}

std::expected<void, std::string> mark_for_rewrite(const fs::path& data_folder) {
  std::error_code error;
  fs::create_directories(data_folder, error);
  if (error) return std::unexpected(error.message());
  // Only the file's presence counts; it stays empty, and marking twice is the same as once.
  std::ofstream marker(data_folder / kMarker, std::ios::trunc | std::ios::binary);
  if (!marker) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<std::vector<Entry>, std::string> read_database(const fs::path& folder) {
  leveldb::Options options;
  options.create_if_missing = false;
  leveldb::DB* raw = nullptr;
  auto status = leveldb::DB::Open(options, folder.string(), &raw);
  if (!status.ok()) return std::unexpected(step("open", status.ToString()));
  std::unique_ptr<leveldb::DB> db(raw);
  std::vector<Entry> entries;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) entries.emplace_back(it->key().ToString(), it->value().ToString());
  // The loop also ends when a read fails, and only the status tells that from the real end.
  if (!it->status().ok()) return std::unexpected(step("read", it->status().ToString()));
  // LevelDB wants its iterators gone before the database is deleted.
  it.reset();
  db.reset();
  return entries;
}

std::expected<std::size_t, AttemptError> rewrite_once(const fs::path& database) {
  fs::path work = database;
  work += ".rewrite";
  const fs::path old_copy = work / "old", fresh = work / "new", replaced = work / "replaced";
  std::error_code error;

  // An earlier attempt stopped between the two renames: put the old database back first.
  if (!fs::exists(database) && fs::exists(replaced / "CURRENT")) {
    fs::rename(replaced, database, error);
    if (error) return fail(error.message());
  }
  // Nothing to rewrite counts as success with 0 entries, so the caller removes the marker.
  if (!fs::exists(database / "CURRENT")) return std::size_t{0};
  // Must come after the put-back above, since `replaced` lies inside this folder and may hold the
  // only database.
  if (fs::exists(work)) {
    fs::remove_all(work, error);
    if (error) return fail(error.message());
  }

  auto lock = DatabaseLock::take(database / "LOCK");
  if (!lock) return std::unexpected(AttemptError{true, "in use: the webview has it open"});

  auto attempt = [&]() -> std::expected<std::size_t, AttemptError> {
    fs::create_directories(old_copy, error);
    if (error) return fail(error.message());
    for (const auto& file : fs::directory_iterator(database, error)) {
      // Opening a LevelDB database changes its files, so a copy is read and the original stays as
      // it was. LOCK is left out; opening the copy makes its own.
      if (!file.is_regular_file() || file.is_symlink() || file.path().filename() == "LOCK") continue;
      fs::copy_file(file.path(), old_copy / file.path().filename(), error);
      if (error) return fail(error.message());
    }
    if (error) return fail(error.message());
    auto entries = read_database(old_copy);
    if (!entries) return fail(entries.error());
    if (auto written = write_database(fresh, *entries); !written) return fail(written.error());
    auto check = read_database(fresh);
    if (!check) return fail(check.error());
    // Both lists come in key order, so a plain comparison finds a lost, added or changed entry.
    if (*check != *entries) return fail("check: the new database differs");

    // The old database stays whole until the new one is in its place.
    lock->release();
    fs::rename(database, replaced, error);
    if (error) return fail(error.message());
    fs::rename(fresh, database, error);
    if (error) {
      // The put-back overwrites `error`, so the first message is kept. It is reported when the
      // put-back works; otherwise the put-back's own error is.
      auto failed = error.message();
      fs::rename(replaced, database, error);
      return fail(error ? error.message() : failed);
    }
    fs::remove_all(work, error);
    if (error) return fail(error.message());
    return entries->size();
  };
  auto result = attempt();
  if (!result) {
    std::error_code ignored;
    // The work folder goes only while the database is in its place. If the put-back failed too,
    // `replaced` is the last copy, and the next attempt restores it.
    if (fs::exists(database / "CURRENT")) fs::remove_all(work, ignored);
  }
  return result;
}

void rewrite_local_storage(const fs::path& data_folder, const fs::path& database, int tries) {
  std::error_code error;
  if (data_folder.empty() || !fs::exists(data_folder / kMarker, error)) return;
  // With `tries` at 3, a database that stays in use is tried three times with two waits between.
  // The marker outlives a failure, so a later call tries again.
  for (int t = 1;; ++t) {
    auto result = rewrite_once(database);
    if (result) {
      log(kTarget)->info("localStorage written anew, {} entries", *result);
      fs::remove(data_folder / kMarker, error);
      return;
    }
    if (result.error().in_use && t < tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    log(kTarget)->warn("localStorage not written anew, at the next start then: {}", result.error().text);
    return;
  }
}

}  // namespace zorv_lib::local_storage
