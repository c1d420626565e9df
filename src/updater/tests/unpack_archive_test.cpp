// Unpacking an update package: what it holds lands inside the new folder, and nothing else does.
#include "updater/unpack_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update_fixture.h"

namespace zorv_lib::updater {
namespace {

using zorv_test::ArchiveEntry;
using Kind = ArchiveEntry::Kind;
namespace fs = std::filesystem;

// Only a view of the string's buffer, so the string must outlive its use. A temporary passed
// within the call expression lives until that call has returned.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives each test a fresh tree in which the target, "new", is the only entry of "parent". Whatever
// an archive manages to put one level up therefore shows as a second entry there.
class UnpackArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zorv-unpack-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "parent/new");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path into() const { return root_ / "parent/new"; }
  fs::path root_;
};

TEST_F(UnpackArchive, FilesFoldersModesAndLinksThatPointDown) {
  // The two archives differ in nothing but the link's target, so the link alone decides between
  // refusal and success.
  auto folder_with_link_to = [](const std::string& target) {
    return zorv_test::make_archive({
        {Kind::Folder, "./", "", 0755},
        {Kind::Folder, "./bin", "", 0755},
        {Kind::File, "./bin/zorv", "#!/bin/sh\n", 04777},
        {Kind::File, "install.json", "{}", 0644},
        {Kind::Folder, "share//icons/", "", 0700},
        {Kind::Link, "share/program", target},
    });
  };
  // A link may only point down, even where going up would stay inside.
  auto refused = unpack_archive(bytes_of(folder_with_link_to("../bin/zorv")), into());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the package holds a link that leaves its folder: share/program");

  // Starts again from an empty folder, so that nothing written by the refused attempt can meet the
  // second one.
  fs::remove_all(into());
  fs::create_directory(into());
  // No entry of this name is in the archive: a link that points down is accepted even if its
  // target does not exist.
  const auto archive = folder_with_link_to("icons/zorv.png");
  auto unpacked = unpack_archive(bytes_of(archive), into());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(zorv_test::read_text(into() / "bin/zorv"), "#!/bin/sh\n");
  EXPECT_EQ(zorv_test::read_text(into() / "install.json"), "{}");
  EXPECT_EQ(fs::read_symlink(into() / "share/program"), "icons/zorv.png");
  // Set-id bits and others' write access are dropped; execute bits stay.
  struct stat st {};
  ASSERT_EQ(::stat((into() / "bin/zorv").c_str(), &st), 0);
  // The mask 07777 takes in the set-id bits, which 0777 would hide. The entry's 04777 without
  // 04000 and 0022 leaves 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UnpackArchive, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    std::vector<ArchiveEntry> entries;
    std::string error;
  };
  // A sibling of the target: from parent/new, both "../outside" and "bin/../../outside" end up
  // here.
  const fs::path outside = root_ / "parent/outside";
  // Covers absolute paths, paths and links that climb out, hard links and a pipe. The hard link
  // from "b" to "a" stays inside the package and is refused all the same, so it is the kind of
  // entry that counts and not where it points.
  const Case cases[] = {
      {{{Kind::File, outside.string(), "x"}}, "the package holds an absolute path: " + outside.string()},
      {{{Kind::File, "../outside", "x"}}, "the package holds a path that leaves its folder"},
      {{{Kind::Folder, "bin"}, {Kind::File, "bin/../../outside", "x"}}, "the package holds a path that leaves its folder"},
      {{{Kind::Link, "out", outside.string()}}, "the package holds a link that leaves its folder: out"},
      {{{Kind::Link, "out", ".."}}, "the package holds a link that leaves its folder: out"},
      {{{Kind::Folder, "d"}, {Kind::Link, "d/up", "../../parent"}}, "the package holds a link that leaves its folder: d/up"},
      {{{Kind::File, "a", "x"}, {Kind::HardLink, "b", "a"}}, "the package holds a hard link: b"},
      {{{Kind::HardLink, "passwd", "/etc/passwd"}}, "the package holds a hard link: passwd"},
      {{{Kind::Pipe, "fifo"}}, "the package holds something other than files and folders: fifo"},
  };
  for (const auto& c : cases) {
    fs::remove_all(into());
    fs::create_directory(into());
    auto unpacked = unpack_archive(bytes_of(zorv_test::make_archive(c.entries)), into());
    ASSERT_FALSE(unpacked) << c.error;
    EXPECT_EQ(unpacked.error(), c.error);
    // symlink_status looks at the name itself, so even a link to nothing left at this place would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << c.error;
    // The one entry allowed in "parent" is the target folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "parent"), fs::directory_iterator()), 1) << c.error;
  }
}

TEST_F(UnpackArchive, RefusesWhatIsNoArchiveOrTooBig) {
  EXPECT_FALSE(unpack_archive(bytes_of("this is not an archive at all, not even close"), into()));
  // A well-formed archive without a single entry is refused as well.
  EXPECT_FALSE(unpack_archive(bytes_of(zorv_test::make_archive({})), into()));
  auto big = zorv_test::make_archive({{Kind::File, "a", std::string(4096, 'a')}, {Kind::File, "b", std::string(4096, 'b')}});
  // Each file of 4096 bytes would fit on its own, but together they make 8192, above 6000, so the
  // limit applies to the sum. Two entries stay well below the limit of 10, which leaves the size
  // as the reason.
  auto unpacked = unpack_archive(bytes_of(big), into(), {.largest_total = 6000, .most_entries = 10});
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error(), "the package unpacks to too much");
}

}  // namespace
}  // namespace zorv_lib::updater
