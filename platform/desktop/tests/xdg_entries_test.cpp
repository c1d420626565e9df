/*
 * Calls the functions that write desktop entries and scheme defaults, then compares the text of
 * the resulting files. The fixture points XDG_CONFIG_HOME and XDG_DATA_HOME at a temporary
 * directory of its own before the test body runs, so the calls work there and not on the user's
 * settings. The Exec quoting test stands apart and touches no files.
 */
#include "zorv_desktop/xdg_entries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zorv_desktop {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class XdgEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("zorv-xdg-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(root_);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  // The space in the program's path makes the Exec lines below need quotes.
  DesktopEntry entry_{"org.example.zorv", "Zorv", "/opt/zorv dir/zorv"};
};

TEST_F(XdgEntries, AutostartEntryStartsHidden) {
  EXPECT_FALSE(autostart_enabled(entry_.identifier));
  // Nothing has created config/autostart at this point, so enabling has to create the directories
  // too.
  ASSERT_TRUE(autostart_enable(entry_, {"--hidden"}));
  EXPECT_TRUE(autostart_enabled(entry_.identifier));
  auto text = read(root_ / "config/autostart/org.example.zorv.desktop");
  EXPECT_NE(text.find("Exec=\"/opt/zorv dir/zorv\" --hidden\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart_disable(entry_.identifier));
  EXPECT_FALSE(autostart_enabled(entry_.identifier));
}

TEST_F(XdgEntries, SchemeHandlerEntryAndDefaultKeepOtherLines) {
  fs::create_directories(root_ / "config");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // registration reads it.
  std::ofstream(root_ / "config/mimeapps.list")
      << "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/zorv=old.desktop\n[Added Associations]\n"
         "image/png=viewer.desktop\n";
  ASSERT_TRUE(register_url_scheme(entry_, "zorv"));
  auto desktop = read(root_ / "data/applications/org.example.zorv.desktop");
  EXPECT_NE(desktop.find("MimeType=x-scheme-handler/zorv;\n"), std::string::npos);
  EXPECT_NE(desktop.find("Exec=\"/opt/zorv dir/zorv\" %u\n"), std::string::npos);
  // The whole file is compared: the old handler is replaced in place, and neighbouring lines and
  // sections keep their order.
  EXPECT_EQ(read(root_ / "config/mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/zorv=org.example.zorv.desktop\n"
            "[Added Associations]\nimage/png=viewer.desktop\n");
}

TEST(ExecLine, QuotesReservedCharacters) {
  // A percent sign is doubled without needing quotes, a space needs only quotes, and a quote or
  // dollar sign needs quotes and a backslash.
  EXPECT_EQ(exec_line("/a/b", {"50%", "x\"y", "$HOME", "a b"}), R"(/a/b 50%% "x\"y" "\$HOME" "a b")");
}

}  // namespace
}  // namespace zorv_desktop
