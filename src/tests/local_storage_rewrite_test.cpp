// The localStorage rewrite on a database written by Qt WebEngine itself: a page sets keys,
// the rewrite runs, a page reads every key back; plus the attempt's failure and recovery paths.
#include "local_storage/rewrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <leveldb/db.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace zorv_lib::local_storage {
namespace {

namespace fs = std::filesystem;

// Runs the page program in the given mode and returns what it printed, without trailing newlines.
// The profile path stands between single quotes for the shell, so it must not hold one itself.
// pclose waits for the program to exit, so nothing of it still has the database open when this
// returns.
std::string run_page(const std::string& mode, const fs::path& profile) {
  std::string command = std::string(ZORV_STORAGE_PAGE) + " " + mode + " '" + profile.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << mode;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Looks at the raw bytes of each file at any depth, so text is found only where it is stored uncut
// and uncompressed.
bool any_file_holds(const fs::path& folder, std::string_view text) {
  for (const auto& file : fs::recursive_directory_iterator(folder)) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(text) != std::string::npos) return true;
  }
  return false;
}

class Rewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/zorv-ls-XXXXXX";
    data_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(data_); }
  fs::path data_;
};

TEST_F(Rewrite, DatabaseOfTheWebviewReadsBackTheSame) {
  auto profile = data_ / "webview";
  ASSERT_EQ(run_page("write", profile), "ok");
  auto database = database_folder(data_);
  ASSERT_TRUE(fs::exists(database / "CURRENT")) << "the engine keeps localStorage elsewhere";
  // The page reads first, since its engine opens the database and may rearrange it; the entries to
  // compare with are taken once it has exited.
  auto before_read = run_page("read", profile);
  auto before = read_database(database).value();

  ASSERT_TRUE(mark_for_rewrite(data_));
  rewrite_local_storage(data_, database, 1);
  EXPECT_FALSE(fs::exists(data_ / kMarker)) << "the marker stays after success";
  EXPECT_FALSE(fs::exists(fs::path(database.string() + ".rewrite")));
  EXPECT_EQ(read_database(database).value(), before) << "entries changed";
  // LevelDB can keep overwritten and deleted values in its files until a compaction, so equal
  // entries alone would not show that they are gone. Hence the search through the bytes.
  EXPECT_FALSE(any_file_holds(database, "OLD-SECRET-VALUE")) << "an old value survived";
  EXPECT_FALSE(any_file_holds(database, "DELETED-VALUE")) << "a deleted value survived";

  auto after_read = run_page("read", profile);
  EXPECT_EQ(after_read, before_read);
  auto json = nlohmann::json::parse(after_read);
  EXPECT_EQ(json["token"], "new");
  EXPECT_EQ(json["ключ ☃"], "wert äöü");
  EXPECT_EQ(json["big"].get<std::string>().size(), 100000u);
  EXPECT_FALSE(json.contains("gone"));
}

// LevelDB creates at most the last folder of the path, so callers make the parents first. Deleting
// the handle closes the database and releases its lock, without which the attempt that follows
// would find it in use.
void make_database(const fs::path& folder, const std::vector<Entry>& entries) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(options, folder.string(), &db).ok());
  for (const auto& [k, v] : entries) db->Put(leveldb::WriteOptions(), k, v);
  delete db;
}

// Without a marker not even the webview folder appears. Marking twice leaves one empty file, and a
// missing database counts as a success with 0 entries, so the marker is removed.
TEST_F(Rewrite, NoMarkerTouchesNothingAndNoDatabaseIsZeroEntries) {
  auto database = database_folder(data_);
  rewrite_local_storage(data_, database, 1);
  EXPECT_FALSE(fs::exists(data_ / "webview"));
  ASSERT_TRUE(mark_for_rewrite(data_));
  ASSERT_TRUE(mark_for_rewrite(data_));
  EXPECT_EQ(fs::file_size(data_ / kMarker), 0u);
  EXPECT_EQ(rewrite_once(database).value(), 0u);
  rewrite_local_storage(data_, database, 1);
  EXPECT_FALSE(fs::exists(data_ / kMarker));
}

TEST_F(Rewrite, DatabaseInUseIsRetriedAndKeepsTheMarker) {
  auto database = database_folder(data_);
  fs::create_directories(database);
  make_database(database, {{"a", "1"}});
  // A process-owned record lock, as the webview's engine holds it.
  int fd = ::open((database / "LOCK").c_str(), O_RDWR);
  // Zeroed start and length make the lock cover the whole file. It must come after make_database:
  // closing any descriptor of LOCK in this process drops the process's record locks on it.
  struct flock lock{};
  lock.l_type = F_WRLCK;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  auto attempt = rewrite_once(database);
  ASSERT_FALSE(attempt);
  EXPECT_TRUE(attempt.error().in_use);
  EXPECT_EQ(attempt.error().text, "in use: the webview has it open");
  ASSERT_TRUE(mark_for_rewrite(data_));
  // The lock is held through all the tries, so the marker stays and the call after the close can
  // finish the work.
  rewrite_local_storage(data_, database, 3);
  EXPECT_TRUE(fs::exists(data_ / kMarker));
  ::close(fd);
  rewrite_local_storage(data_, database, 3);
  EXPECT_FALSE(fs::exists(data_ / kMarker));
  EXPECT_EQ(read_database(database).value(), (std::vector<Entry>{{"a", "1"}}));
}

// Sets up the state in which the database folder is missing and its only copy lies in "replaced",
// beside a half-made "new". The attempt has to bring that copy back, rewrite its 2 entries and
// remove the work folder.
TEST_F(Rewrite, LeftoversOfAnInterruptedAttemptAreRepaired) {
  auto database = database_folder(data_);
  fs::path work = database.string() + ".rewrite";
  fs::create_directories(work / "replaced");
  make_database(work / "replaced", {{"k", "v"}, {"l", "w"}});
  fs::create_directories(work / "new" / "junk");
  fs::create_directories(database.parent_path());
  auto written = rewrite_once(database);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(read_database(database).value(), (std::vector<Entry>{{"k", "v"}, {"l", "w"}}));
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(Rewrite, CopyLeavesOutLockAndSubFolders) {
  auto database = database_folder(data_);
  // This also makes the database folder itself, which make_database then fills.
  fs::create_directories(database / "sub");
  make_database(database, {{"a", "1"}});
  std::ofstream(database / "sub" / "file") << "x";
  EXPECT_EQ(rewrite_once(database).value(), 1u);
  EXPECT_FALSE(fs::exists(database / "sub")) << "the new database holds only its own files";
}

}  // namespace
}  // namespace zorv_lib::local_storage
