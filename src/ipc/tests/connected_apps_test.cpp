/*
 * Exercises how the list of paired programs is read, written and recovered, from text in memory up
 * to the start-up loader. The first tests hand literal JSON to the parser and compare the
 * formatter's exact output. The later ones save and load real files in a temporary folder and then
 * look at what is left on disk, one of them after a forked child was killed in the middle of a
 * save. The last test goes through load_apps_file and checks the same recovery one layer up.
 */
#include "lib/connected_apps.h"
#include "ipc/pairing.h"
#include "ipc/service.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zorv_lib {

// Each test gets a folder of its own. The destructor also runs when a failed ASSERT returns early,
// so nothing is left behind in /tmp.
struct AppsTempFolder {
  std::filesystem::path path;
  AppsTempFolder() {
    // mkdtemp writes the chosen letters over the six X in place, so this has to be a writable
    // array and not a pointer to a literal.
    char name[] = "/tmp/zorv-apps-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~AppsTempFolder() { std::filesystem::remove_all(path); }
};

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream s;
  s << file.rdbuf();
  return s.str();
}

// Only the id differs between samples, so the tests tell records apart by it. Icon and last use
// are unset, which lets the format test see what happens to absent fields.
ConnectedApp sample(std::string id) {
  return {.id = std::move(id), .name = "Deck", .icon = std::nullopt, .program = "/usr/bin/deck",
          .scopes = {"voice.read", "voice.join"}, .created = 1700000000000, .last_used = std::nullopt,
          .token_hash = std::string(64, 'a')};
}

// A list record carries its values by position: id, name, icon, program, scopes, created, last
// use, token hash. An unknown key such as "other" is ignored, and a record without a tokenHash is
// still a good one whose hash is empty.
TEST(ConnectedApps, RecordsAsObjectsOrLists) {
  auto parsed = parse_connected_apps(R"([
    {"id": "a", "name": "Deck", "icon": null, "program": "/usr/bin/deck", "scopes": ["voice.read"],
     "created": 1700000000000, "lastUsed": null, "tokenHash": "h1", "other": 1},
    ["b", "Bot", "data:image/png;base64,AA", null, [], 5, 6, "h2"],
    {"id": "c", "name": "Old", "scopes": [], "created": 2}
  ])");
  EXPECT_FALSE(parsed.damaged);
  auto& apps = parsed.apps;
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].program, "/usr/bin/deck");
  EXPECT_EQ(apps[0].last_used, std::nullopt);
  EXPECT_EQ(apps[1].icon, "data:image/png;base64,AA");
  EXPECT_EQ(apps[1].last_used, 6u);
  EXPECT_EQ(apps[2].token_hash, "");
}

TEST(ConnectedApps, ABadRecordIsLeftOutAndTheOthersKept) {
  // Each entry breaks one rule. Those without a remark of their own have a number among the
  // scopes, a negative creation time, and a bare number where a record belongs.
  const char* bad[] = {
      R"({"id": "x", "id": "y", "name": "n", "scopes": [], "created": 1, "tokenHash": "h"})",  // repeated key
      R"({"name": "n", "scopes": [], "created": 1, "tokenHash": "h"})",                       // missing id
      R"({"id": 1, "name": "n", "scopes": [], "created": 1, "tokenHash": "h"})",              // wrong type
      R"({"id": "x", "name": "n", "scopes": [1], "created": 1, "tokenHash": "h"})",
      R"({"id": "x", "name": "n", "scopes": [], "created": -1, "tokenHash": "h"})",
      R"({"id": "x", "name": "n", "scopes": [], "tokenHash": "h"})",                          // no created
      R"(["x", "n", null, null, [], 1, null])",                                               // seven values
      R"(7)",
  };
  // The bad record stands between two good ones: a parser that gave up at the first fault would
  // lose "b". The damaged flag must still be set, because it is what makes the loader move the
  // file aside.
  for (const char* record : bad) {
    auto text = std::string(R"([{"id": "a", "name": "A", "scopes": ["voice.read"], "created": 1, "tokenHash": "h"}, )") +
                record + R"(, {"id": "b", "name": "B", "scopes": [], "created": 2}])";
    auto parsed = parse_connected_apps(text);
    EXPECT_TRUE(parsed.damaged) << record;
    ASSERT_EQ(parsed.apps.size(), 2u) << record;
    EXPECT_EQ(parsed.apps[0].id, "a");
    EXPECT_EQ(parsed.apps[1].id, "b");
  }
  // When the text as a whole is not one complete JSON list, no record can be kept. It is still
  // reported as damaged, so it is not mistaken for a list that is simply empty.
  for (const char* text : {"[] []", "{}", "", "[{\"id\": "}) {
    auto parsed = parse_connected_apps(text);
    EXPECT_TRUE(parsed.damaged) << text;
    EXPECT_TRUE(parsed.apps.empty()) << text;
  }
}

TEST(ConnectedApps, FileFormatIsPrettyWithFieldOrder) {
  auto app = sample("0123456789abcdef");
  app.last_used = 5;
  // The unset icon leaves no key at all, not a null. The last use, set to 5 here, appears between
  // the creation time and the hash.
  EXPECT_EQ(format_connected_apps({app}),
            "[\n  {\n    \"id\": \"0123456789abcdef\",\n    \"name\": \"Deck\",\n    \"program\": \"/usr/bin/deck\",\n"
            "    \"scopes\": [\n      \"voice.read\",\n      \"voice.join\"\n    ],\n    \"created\": 1700000000000,\n"
            "    \"lastUsed\": 5,\n    \"tokenHash\": \"" + std::string(64, 'a') + "\"\n  }\n]");
  EXPECT_EQ(format_connected_apps({}), "[]");
  // This form leaves out the token hash even though the record has one; the file format above is
  // the one that carries it.
  EXPECT_EQ(connected_app_json(app).dump(),
            R"({"id":"0123456789abcdef","name":"Deck","program":"/usr/bin/deck","scopes":["voice.read","voice.join"],"created":1700000000000,"lastUsed":5})");
}

TEST(ConnectedApps, SaveIsPrivateAndReadsBack) {
  AppsTempFolder dir;
  // The folder "sub" does not exist yet, so the save has to create it.
  auto path = dir.path / "sub" / "connected-apps.json";
  ASSERT_TRUE(save_connected_apps_file({sample("a"), sample("b")}, path));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked down to the permission bits. 0600 means that
  // only the owner can read the hashes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path / "sub" / "connected-apps.json.new"));
  auto loaded = load_connected_apps(path);
  EXPECT_FALSE(loaded.moved_aside);
  ASSERT_EQ(loaded.apps.size(), 2u);
  EXPECT_EQ(loaded.apps[1].id, "b");
  EXPECT_EQ(loaded.apps[1].token_hash, std::string(64, 'a'));
}

TEST(ConnectedApps, DamagedFileIsMovedAsideWithTheReadableRecordsKept) {
  AppsTempFolder dir;
  auto path = dir.path / "connected-apps.json";
  std::string damaged = format_connected_apps({sample("a")});
  // The formatted text ends in a line break and "]", so two characters before the end is just
  // behind the last record's brace. The result is still valid JSON, with a second record that has
  // a numeric id and no name.
  damaged.insert(damaged.size() - 2, R"(, {"id": 5})");
  std::ofstream(path) << damaged;
  auto loaded = load_connected_apps(path);
  ASSERT_EQ(loaded.apps.size(), 1u);
  ASSERT_TRUE(loaded.moved_aside);
  EXPECT_FALSE(fs::exists(path));
  // The file set aside is the damaged one byte for byte, so the dropped record can still be
  // recovered by hand.
  EXPECT_EQ(slurp(*loaded.moved_aside), damaged);
  EXPECT_NE(loaded.moved_aside->filename().string().find("connected-apps.json.damaged-"), std::string::npos);

  // A missing file is the normal first start: an empty list, and nothing to move.
  EXPECT_TRUE(load_connected_apps(dir.path / "missing.json").apps.empty());
  EXPECT_FALSE(load_connected_apps(dir.path / "missing.json").moved_aside);
}

TEST(ConnectedApps, FailedSavesSayWhichStepFailed) {
  AppsTempFolder dir;
  // /dev/null is not a folder, so nothing can be created below it, not even by root. That makes
  // the write step fail whoever runs the test.
  auto written = save_connected_apps_file({sample("a")}, "/dev/null/zorv/connected-apps.json");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().stage, SaveFailure::Write);
  // A folder in the way of the move: the old content (here, the folder) is untouched.
  fs::create_directories(dir.path / "connected-apps.json" / "inside");
  // The new content can still be written under its companion name, but a plain file cannot be
  // renamed over a folder, so the failure belongs to the replace step.
  auto moved = save_connected_apps_file({sample("a")}, dir.path / "connected-apps.json");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().stage, SaveFailure::Replace);
  EXPECT_TRUE(fs::is_directory(dir.path / "connected-apps.json" / "inside"));
}

// A process killed after writing the new file and before moving it leaves the old list whole.
TEST(ConnectedApps, CrashBetweenWriteAndMoveKeepsTheOldFile) {
  AppsTempFolder dir;
  auto path = dir.path / "connected-apps.json";
  ASSERT_TRUE(save_connected_apps_file({sample("old")}, path));
  std::string before = slurp(path);

  // The child dies inside the callback that the save runs between its two steps. SIGKILL cannot be
  // caught, so no destructor runs in the child and the folder stays for the parent to inspect.
  pid_t child = ::fork();
  if (child == 0) {
    (void)save_connected_apps_file({sample("new1"), sample("new2")}, path, [] { ::raise(SIGKILL); });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // This proves that the callback ran: a save that returned without calling it would end the child
  // through _exit(0), which is no signal.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(slurp(path), before);
  // The companion file is there, yet the load below takes no notice of it and returns the old
  // list.
  EXPECT_TRUE(fs::exists(dir.path / "connected-apps.json.new"));
  auto loaded = load_connected_apps(path);
  ASSERT_EQ(loaded.apps.size(), 1u);
  EXPECT_EQ(loaded.apps[0].id, "old");
  // The next save replaces the leftover companion file.
  ASSERT_TRUE(save_connected_apps_file({sample("old"), sample("next")}, path));
  EXPECT_EQ(load_connected_apps(path).apps.size(), 2u);
}

}  // namespace
}  // namespace zorv_lib

namespace zorv_lib::ipc {
namespace {

// At start-up a damaged file costs only its unreadable records, and the next save writes the
// kept ones back.
TEST(ConnectedAppsAtStart, DamagedFileKeepsItsReadableRecords) {
  zorv_lib::AppsTempFolder dir;
  auto path = dir.path / "connected-apps.json";
  // Two good records, one as an object and one as a list, surround one whose name is a number.
  std::ofstream(path) << R"([{"id": "a", "name": "A", "scopes": ["voice.read"], "created": 1, "tokenHash": "h"},
                             {"id": "b", "name": 7, "scopes": [], "created": 2},
                             ["c", "C", null, null, [], 3, null, "h3"]])";
  auto apps = load_apps_file(dir.path);
  // The path is set although the file was damaged and is gone by now; without it the save further
  // down would have nowhere to write.
  ASSERT_EQ(apps.path, path);
  ASSERT_EQ(apps.list.size(), 2u);
  EXPECT_EQ(apps.list[1].id, "c");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The end of the new name varies, so the file is found by its prefix. Each match adds one, which
  // also shows that the damaged file was not set aside twice.
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    aside += entry.path().filename().string().starts_with("connected-apps.json.damaged-");
  EXPECT_EQ(aside, 1);
  save_connected_apps(apps);
  EXPECT_EQ(load_connected_apps(path).apps.size(), 2u);

  // Without a data folder there is no path, which stands for a list that is never saved.
  EXPECT_FALSE(load_apps_file(std::nullopt).path);
}

}  // namespace
}  // namespace zorv_lib::ipc
