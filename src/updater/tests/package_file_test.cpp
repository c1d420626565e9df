// The downloaded package's file: private to this process and gone with it.
#include "updater/package_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zorv_lib::updater {
namespace {

namespace fs = std::filesystem;

// Takes one file through its whole life, from create over two appends and seal to its end, and
// watches the folder it was made in. The process id in the folder's name keeps test runs at the
// same time apart.
TEST(PackageFile, IsPrivateNamelessAndReadsBackWhatWasWritten) {
  const auto folder = fs::temp_directory_path() / ("zorv-package-file-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  {
    auto file = PackageFile::create(folder);
    ASSERT_TRUE(file) << file.error();
    struct stat st {};
    ASSERT_EQ(::fstat(file->descriptor_for_testing(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);  // no name anyone could open or replace
    EXPECT_TRUE(fs::is_empty(folder));

    EXPECT_TRUE(file->bytes().empty());
    const std::string first = "first part ", second = "and the second";
    ASSERT_TRUE(file->append({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()}));
    ASSERT_TRUE(file->append({reinterpret_cast<const std::uint8_t*>(second.data()), second.size()}));
    ASSERT_TRUE(file->seal());
    // The two pieces have to come back joined and in order, 11 and 14 bytes making 25.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->bytes().data()), file->bytes().size()), first + second);
    EXPECT_FALSE(file->append({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()}));
  }
  // The block above has ended the file's life, and nothing may have stayed behind in the folder.
  EXPECT_TRUE(fs::is_empty(folder));
  fs::remove_all(folder);
}

// Without an append the size stays 0, and seal refuses that before it tries to map anything.
TEST(PackageFile, AnEmptyDownloadIsRefused) {
  auto file = PackageFile::create();
  ASSERT_TRUE(file);
  auto sealed = file->seal();
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "the download is empty");
}

}  // namespace
}  // namespace zorv_lib::updater
