// What the program needs from the machine it starts on: a start as root comes up without the
// caller turning the web engine's sandbox off, and emoji have a colour font to draw with.
#include <cstdio>
#include <cstdlib>

#include "program_harness.h"

namespace {

constexpr std::string_view kSandboxNotice = "running as root: the web engine's sandbox is turned off";

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A desktop entry, a deep link or a service starts the program with no sandbox switch in its
// environment: the window comes up all the same, the choice is logged once, and a second start
// with an address (the deep-link road) ends well.
TEST_F(Program, AsRootWithoutTheSandboxSwitchTheWindowComesUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a start as root is refused by the sandbox";
  // The test's own environment is what the program gets: every program test sets the switch.
  ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
  ASSERT_EQ(std::getenv("QTWEBENGINE_DISABLE_SANDBOX"), nullptr);
  extra_env_.push_back("ZORV_LOG=zorv_lib=warn");
  stderr_file_ = root_ / "stderr.txt";

  auto& page = open_page();
  ASSERT_EQ(wait_for(page, "document.visibilityState", "visible"), "visible") << read_file(stderr_file_);
  // The second start hands its address over and ends well (the hand-over itself is the
  // program tests' concern).
  int status = -1;
  ::waitpid(start({"zorv://room/abc"}, false), &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(stderr_file_);

  auto log = read_file(stderr_file_);
  EXPECT_EQ(log.find("Running as root without --no-sandbox"), std::string::npos) << log;
  // Once for the first start and once for the second: each process decides for itself, once.
  EXPECT_EQ(occurrences(log, kSandboxNotice), 2u) << log;
}

// A switch the caller set is the caller's choice: the program leaves it and says nothing.
TEST_F(Program, AsRootWithTheSandboxSwitchSetNothingIsSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "the choice is made only as root";
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  extra_env_.push_back("ZORV_LOG=zorv_lib=warn");
  stderr_file_ = root_ / "stderr.txt";
  auto& page = open_page();
  ASSERT_EQ(wait_for(page, "document.visibilityState", "visible"), "visible") << read_file(stderr_file_);
  EXPECT_EQ(occurrences(read_file(stderr_file_), kSandboxNotice), 0u) << read_file(stderr_file_);
}

// Reactions and emoji in messages are drawn with the font fontconfig picks for "emoji"; without
// a colour one they come out as empty boxes.
TEST(SystemFonts, EmojiHaveAColourFont) {
  std::unique_ptr<FILE, int (*)(FILE*)> query(::popen("fc-match -f '%{family}|%{color}' emoji", "r"), ::pclose);
  ASSERT_TRUE(query);
  std::string answer;
  char buffer[256];
  while (auto n = std::fread(buffer, 1, sizeof buffer, query.get())) answer.append(buffer, n);
  EXPECT_EQ(answer, "Noto Color Emoji|True");
}

}  // namespace
