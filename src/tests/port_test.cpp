/*
 * Exercises how a program settles on its loopback port: which port of a range it picks, when it
 * insists on one it had before, and how it reads and writes the port file. The fixture gives a
 * test its own folders and ten consecutive ports, and occupies ports by holding real listeners on
 * them. A test first arranges files and taken ports, then calls choose_port and checks whether it
 * got a ChosenPort with its listener or a TakenPort with the refused number. Two plain tests cover
 * the parsing of the port file and the message for a taken port.
 */
#include "port/port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace zorv_lib::port {
namespace {
namespace fs = std::filesystem;

// Ten free loopback ports in a row, so parallel tests never meet on one.
PortRange free_range() {
  // The start lies in 20000 to 49999, so the tenth port is at most 50008 and fits 16 bits. Probed
  // listeners are not kept, which leaves the ports for the test to take itself.
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto first = static_cast<std::uint16_t>(20000 + random() % 30000);
    bool all_free = true;
    for (int i = 0; i < 10 && all_free; ++i) all_free = net::bind_loopback(static_cast<std::uint16_t>(first + i)).has_value();
    if (all_free) return {first, 10};
  }
  // ADD_FAILURE records the failure without leaving the function, so a value must still be
  // returned.
  ADD_FAILURE() << "no ten free ports in a row";
  return {};
}

class PortChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zorv-port-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The folders are only named here, not created: a test starts as a program that has never run.
    folders_ = {root_ / "config", root_ / "data", root_ / "local", root_ / "cache"};
    range_ = free_range();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::uint16_t at(int i) const { return static_cast<std::uint16_t>(range_.first + i); }
  // The port stays taken as long as its listener sits in held_; clearing held_ frees it.
  void take(int i) { held_.push_back(std::move(net::bind_loopback(at(i)).value())); }
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A missing file reads as empty text.
  std::string port_file() {
    std::ifstream in(folders_.config / "port", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_;
  AppFolders folders_;
  PortRange range_;
  std::vector<net::Fd> held_;
};

TEST_F(PortChoiceTest, NeverUsedProbesAndRemembersTheFirstFree) {
  struct Case {
    std::vector<int> taken;
    int expected;
  };
  for (const auto& c : {Case{{}, 0}, Case{{0, 1}, 2}}) {
    // Without this the port file of the previous case would decide the next one.
    fs::remove_all(root_);
    held_.clear();
    for (int i : c.taken) take(i);
    auto choice = choose_port(folders_, range_);
    ASSERT_TRUE(std::holds_alternative<ChosenPort>(choice));
    auto& chosen = std::get<ChosenPort>(choice);
    EXPECT_EQ(chosen.port, at(c.expected));
    // The listener itself must be bound to the port, not just the number reported.
    EXPECT_EQ(net::local_port(chosen.listener), at(c.expected));
    EXPECT_EQ(port_file(), std::to_string(at(c.expected)));
  }
}

TEST_F(PortChoiceTest, NeverUsedWithAllTakenNamesTheLast) {
  for (int i = 0; i < 10; ++i) take(i);
  auto choice = choose_port(folders_, range_);
  ASSERT_TRUE(std::holds_alternative<TakenPort>(choice));
  EXPECT_EQ(std::get<TakenPort>(choice).port, at(9));
  EXPECT_EQ(std::get<TakenPort>(choice).error, std::errc::address_in_use);
}

TEST_F(PortChoiceTest, RememberedPortIsKeptEvenWhenAnEarlierIsFree) {
  write(folders_.config / "port", std::to_string(at(5)));
  auto choice = choose_port(folders_, range_);
  ASSERT_TRUE(std::holds_alternative<ChosenPort>(choice));
  EXPECT_EQ(std::get<ChosenPort>(choice).port, at(5));
  EXPECT_EQ(port_file(), std::to_string(at(5)));
}

TEST_F(PortChoiceTest, RememberedPortTakenTriesNothingElse) {
  write(folders_.config / "port", std::to_string(at(5)));
  take(5);
  auto choice = choose_port(folders_, range_);
  ASSERT_TRUE(std::holds_alternative<TakenPort>(choice));
  EXPECT_EQ(std::get<TakenPort>(choice).port, at(5));
}

// A program started again by its predecessor waits for the kept port while that one lets go of
// it, and no longer than it was told.
TEST_F(PortChoiceTest, RememberedPortHeldForAMomentIsWaitedFor) {
  write(folders_.config / "port", std::to_string(at(5)));
  take(5);
  // This thread alone touches held_ until the join below. The 300 ms lie well within the 10 s
  // allowed.
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held_.clear();
  });
  auto choice = choose_port(folders_, range_, std::chrono::seconds(10));
  release.join();
  ASSERT_TRUE(std::holds_alternative<ChosenPort>(choice));
  EXPECT_EQ(std::get<ChosenPort>(choice).port, at(5));

  // Lets go of the port just won, or take(5) could not bind it.
  std::get<ChosenPort>(choice).listener = {};
  take(5);
  const auto began = std::chrono::steady_clock::now();
  choice = choose_port(folders_, range_, std::chrono::milliseconds(400));
  EXPECT_TRUE(std::holds_alternative<TakenPort>(choice));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(400));
}

TEST_F(PortChoiceTest, UsedProgramKeepsTheFirstPortAndWritesItBeforeBinding) {
  // This folder alone marks the program as used, with no port file present. Ports 1 to 9 are free,
  // yet the first is insisted on.
  fs::create_directories(folders_.local_data / "webview");
  take(0);
  auto choice = choose_port(folders_, range_);
  ASSERT_TRUE(std::holds_alternative<TakenPort>(choice));
  EXPECT_EQ(std::get<TakenPort>(choice).port, at(0));
  EXPECT_EQ(port_file(), std::to_string(at(0)));
}

TEST_F(PortChoiceTest, LogsAndPortAloneDoNotMakeAProgramUsed) {
  fs::create_directories(folders_.data / "logs");
  write(folders_.config / "port", "80");
  EXPECT_FALSE(program_was_used(folders_));
  // Tells the two outcomes apart: a used program would report at(0) as taken, an unused one moves
  // on to at(1).
  take(0);
  auto choice = choose_port(folders_, range_);
  ASSERT_TRUE(std::holds_alternative<ChosenPort>(choice));
  EXPECT_EQ(std::get<ChosenPort>(choice).port, at(1));
  write(folders_.cache / "Logs", "");  // names are exact
  EXPECT_TRUE(program_was_used(folders_));
}

TEST_F(PortChoiceTest, UnwritableFolderStillUsesThePort) {
  // A plain file at the folder's path keeps the port file from being created.
  write(root_ / "config", "a file where the folder should be");
  auto choice = choose_port(folders_, range_);
  ASSERT_TRUE(std::holds_alternative<ChosenPort>(choice));
}

TEST(PortFile, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  // An empty port means the text is refused. Surrounding whitespace and a single plus are
  // accepted; 14529 passes while 14530 does not.
  const Case cases[] = {
      {"14523", 14523},   {" 14523\n", 14523}, {"+14523", 14523}, {"\t14529\r\n", 14529}, {"14520", 14520},
      {"-14523", {}},     {"14523a", {}},      {"80", {}},        {"14530", {}},         {"", {}},
      {"  ", {}},         {"++14523", {}},     {"14 523", {}},    {"99999999999", {}},   {"0x38bb", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_file(c.text), c.port) << '"' << c.text << '"';
}

TEST(PortDialog, TextNamesThePortTwiceInBothLanguages) {
  EXPECT_EQ(port_taken_text(14525),
            "Zorv kann nicht starten: Port 14525 auf diesem Computer wird schon benutzt, von Zorv eines anderen "
            "Benutzers oder einem anderen Programm. Beende es und starte Zorv dann neu. Deine Sitzungen und Schlüssel "
            "sind unverändert.\n\nZorv cannot start: port 14525 on this computer is already in use, by another user's "
            "Zorv or another program. Quit it and start Zorv again. Your sessions and keys are unchanged.");
}

}  // namespace
}  // namespace zorv_lib::port
