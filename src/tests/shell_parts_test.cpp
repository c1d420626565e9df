// The shell's parts that need no display: the badge picture, the context-menu walk, where
// window.open goes, the placement file, deep links, and that the gate's list of what exists is
// the registry's own.
#include <gtest/gtest.h>

#include <QUrl>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/badge.h"
#include "lib/commands.h"
#include "lib/shell.h"
#include "lib/windows.h"
#include "network/network_watcher.h"
#include "zorv_test/eventually.h"
#include "webview_menu/context_menu.h"
#include "zorv_lib/config/context.h"

namespace zorv_lib {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks the shell's display-free logic by calling its functions with fixed input and comparing
// results. Most tests stand alone; the Registry fixture instead builds the real access table,
// plugins and gate, and asks the gate for verdicts as the main window would. One watcher test
// starts background sampling and waits on shared counters. Later sections cover key names under
// different keyboard layouts, hotkey parsing and the snap-layout script.
int alpha(const std::vector<std::uint8_t>& p, int x, int y) { return p[(y * 32 + x) * 4 + 3]; }
// A pixel takes 4 bytes in rows of 32, so (x, y) begins at (y * 32 + x) * 4, with alpha in the
// last byte. Two colour bytes are enough to tell a digit from the disc, whose first byte is 229.
bool white(const std::vector<std::uint8_t>& p, int x, int y) {
  return p[(y * 32 + x) * 4] == 255 && p[(y * 32 + x) * 4 + 1] == 255 && alpha(p, x, y) == 255;
}

TEST(Badge, DiscEdgesAndCentre) {
  auto p = badge_picture(1);
  // 32 * 32 pixels of 4 bytes are 4096.
  ASSERT_EQ(p.size(), 4096u);
  EXPECT_EQ(alpha(p, 0, 0), 0);
  EXPECT_EQ(alpha(p, 15, 15), 255);
  // The disc only partly covers the outermost columns, 0 and 31, so their alpha is 125; columns 1
  // to 30 are fully opaque.
  EXPECT_EQ(alpha(p, 0, 15), 125);
  EXPECT_EQ(alpha(p, 31, 15), 125);
  for (int x = 1; x < 31; ++x) EXPECT_EQ(alpha(p, x, 15), 255) << x;
  // Row 2 lies above the digit, so byte (2 * 32 + 15) * 4 = 316 shows the disc's own colour.
  EXPECT_EQ(p[(2 * 32 + 15) * 4 + 0], 229);
}

TEST(Badge, DigitsPlacedByCount) {
  struct Case {
    std::uint32_t count;
    int x, y, scale;  // the first lit block of the first digit's top row
  } cases[] = {{5, 10, 6, 4}, {42, 5, 8, 3}, {250, 5, 8, 3}};
  for (const auto& c : cases) {
    auto p = badge_picture(c.count);
    EXPECT_TRUE(white(p, c.x, c.y)) << c.count;
    // The opposite corner of the same block: for 5 it is (13, 9), for 42 it is (7, 10). With the
    // pixel left of the block not white, this pins both position and scale.
    EXPECT_TRUE(white(p, c.x + c.scale - 1, c.y + c.scale - 1)) << c.count;
    EXPECT_FALSE(white(p, c.x - 1, c.y)) << c.count;
  }
  // 42: the 2 starts at x = 17 with its full top row; 250 shows 99, whose 9 has a lit top row.
  auto p42 = badge_picture(42);
  // At scale 3 the first digit takes columns 5 to 13 and the gap 14 to 16, so the second runs from
  // 17 to 25.
  EXPECT_TRUE(white(p42, 17, 8) && white(p42, 25, 8));
  EXPECT_FALSE(white(p42, 16, 8));
  EXPECT_EQ(badge_picture(250), badge_picture(99));
}

TEST(ContextMenu, KeepsTheTableAndTidiesSeparators) {
  using webview_menu::MenuItem;
  std::vector<MenuItem> items{{true, ""},        {false, "back"},      {false, "copy"}, {true, ""},  {true, ""},
                              {false, "reload"}, {false, "selectAll"}, {true, ""},      {false, "viewSource"}};
  // Back, reload and viewSource are dropped. Separator 0 would then lead the menu, 4 would double
  // 3, and 7 would trail, so only 3 remains, between copy and selectAll.
  EXPECT_EQ(webview_menu::kept_items(items, false), (std::vector<std::size_t>{2, 3, 6}));
  std::vector<MenuItem> editable{{false, "other"}, {false, "cut"}, {false, "other"}, {false, "paste"}, {false, ""}};
  // Position matters as well as name: the "other" at 0 stays, while the one at 2 goes.
  EXPECT_EQ(webview_menu::kept_items(editable, true), (std::vector<std::size_t>{0, 1, 3}));
  // Once reload is dropped, the separator has nothing to divide and goes too, leaving no menu.
  EXPECT_TRUE(webview_menu::kept_items({{false, "reload"}, {true, ""}}, false).empty());
}

TEST(NewWindow, RoutesByAddressAndFeatures) {
  struct Case {
    const char* url;
    // Whether the page asked for a window of a given size. It moves an https address from the
    // system's handler to a native window, but does not change the answer for the local server or
    // for mailto.
    bool sized;
    NewWindow expected;
  } cases[] = {
      {"http://127.0.0.1:14520/x", false, NewWindow::Refuse},  {"http://127.0.0.1:14520/x", true, NewWindow::Refuse},
      {"https://example.com/", false, NewWindow::SystemHandler}, {"https://example.com/", true, NewWindow::Native},
      {"mailto:a@example.com", true, NewWindow::SystemHandler}, {"ftp://example.com/", true, NewWindow::Refuse},
      {"file:///etc/passwd", false, NewWindow::Refuse},          {"about:blank", true, NewWindow::Refuse},
      {"about:blank#zorv-call", false, NewWindow::Native},
  };
  for (const auto& c : cases) EXPECT_EQ(route_new_window(QUrl(c.url), c.sized), c.expected) << c.url;
}

TEST(Navigation, OnlyTheOwnOrigin) {
  std::string own = "http://127.0.0.1:14523";
  // Path, query and fragment play no part in the comparison.
  EXPECT_TRUE(same_origin(QUrl("http://127.0.0.1:14523/room?x#y"), own));
  // Near misses: another port, another scheme, a host name instead of the number, a user name
  // before the host, and no port, which means 80 for http. The last has no host at all.
  for (const char* other : {"http://127.0.0.1:14524/", "https://127.0.0.1:14523/", "http://localhost:14523/",
                            "http://evil@127.0.0.1:14523/", "http://127.0.0.1/", "about:blank"})
    EXPECT_FALSE(same_origin(QUrl(other), own)) << other;
}

TEST(Placement, WrittenInFieldOrderAndReadBack) {
  // The process ID keeps test runs going on at the same time apart; the removal clears what an
  // earlier process with the same ID may have left.
  auto folder = fs::temp_directory_path() / ("zorv-placement-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  Placement p{.width = 900, .height = 600, .x = 10, .y = -20, .prev_x = 10, .prev_y = -20, .maximized = true};
  // The folder was just removed, so the write also has to create it.
  ASSERT_TRUE(write_placement(folder, p));
  std::ifstream in(folder / ".window-state.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Position 0 means the file starts with exactly this text, indentation included.
  EXPECT_EQ(text.find("{\n  \"main\": {\n    \"width\": 900,\n    \"height\": 600,\n    \"x\": 10,"), 0u) << text;
  EXPECT_LT(text.find("\"prev_y\""), text.find("\"maximized\""));
  EXPECT_LT(text.find("\"decorated\""), text.find("\"fullscreen\""));
  auto back = read_placement(folder);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->y, -20);
  EXPECT_TRUE(back->maximized);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // read. A width of the wrong type makes the whole placement unreadable instead of being filled
  // with a default.
  std::ofstream(folder / ".window-state.json") << R"({"main": {"width": "wide"}})";
  EXPECT_FALSE(read_placement(folder));
  fs::remove_all(folder);
}

TEST(DeepLinks, OneWellFormedAddressOfOurScheme) {
  auto settings = nlohmann::json::parse(R"({"desktop":{"schemes":["zorv"]}})");
  using Args = std::vector<std::string>;
  EXPECT_EQ(deep_link_in(settings, Args{"zorv", "zorv://room/abc"}), "zorv://room/abc");
  // Two addresses give no link at all, not the first one.
  EXPECT_FALSE(deep_link_in(settings, Args{"zorv", "zorv://a", "zorv://b"}));
  EXPECT_FALSE(deep_link_in(settings, Args{"zorv", "zorv:not an address"}));
  // The scheme has to match as a whole: "zorvx" merely begins with ours.
  EXPECT_FALSE(deep_link_in(settings, Args{"zorv", "zorvx://a"}));
  EXPECT_FALSE(deep_link_in(settings, Args{"zorv", "--hidden"}));
}

// The program's access table and its registered plugins, as the main window's calls meet them.
class Registry : public ::testing::Test {
 protected:
  // The order matters: the gate keeps a pointer into the context, so the context must be in its
  // final place first, and the dispatch table is taken from the app only after the plugins have
  // registered.
  void SetUp() override {
    auto made = config::try_generated_context({});
    ASSERT_TRUE(made) << made.error();
    ctx_.emplace(std::move(*made));
    register_plugins(app_, shell_);
    gate_.emplace(&ctx_->authority(), dispatch_table_of(app_));
  }

  std::optional<config::AppContext> ctx_;
  zorv_desktop::App app_{{.identifier = "app.zorv.client", .single_instance = false}};
  ShellContext shell_{.identifier = "app.zorv.client", .product_name = "Zorv", .version = "0.7.17"};
  // Declared last and so destroyed first, before the context it points into.
  std::optional<config::AccessGate> gate_;
};

// Every command the access table grants the main window reaches a handler that exists.
TEST_F(Registry, GateListIsTheRegistrysOwn) {
  int plugin_keys = 0;
  for (const auto& [key, entries] : ctx_->authority().allowed_commands()) {
    auto verdict = gate_->check(key, "main", "http://127.0.0.1:14520/");
    if (verdict) {
      // The comparison adds 1 for a plugin command and 0 for one of the application's own.
      plugin_keys += key.starts_with("plugin:");
      continue;
    }
    // Registered without commands on purpose: their subsystems answer nothing in this build.
    if (key.starts_with("plugin:zorv-push|") || key.starts_with("plugin:zorv-auth|")) continue;
    // A refusal for another reason is accepted here; only a missing handler fails the test.
    EXPECT_EQ(verdict.error().find(" not found"), std::string::npos) << key << ": " << verdict.error();
  }
  // Keeps the loop from passing on an empty or nearly empty table.
  EXPECT_GT(plugin_keys, 100);
  for (const char* key : {"plugin:window|minimize", "plugin:window|start_dragging", "plugin:event|listen",
                          "plugin:app|version", "plugin:opener|reveal_item_in_dir"})
    EXPECT_TRUE(gate_->check(key, "main", "http://127.0.0.1:14520/")) << key;
  // This answer shows that the permission was granted and only the handler lookup failed.
  EXPECT_EQ(gate_->check("plugin:zorv-push|register", "main", "http://127.0.0.1:14520/").error(),
            "Command register not found");
}

// The commands of the page contract, which the pages are typed with, against the permission
// files: the application's manifest offers exactly the dispatch table's commands, and the main
// window may call every command a page invokes (application and plugin ones) and reach its handler.
TEST_F(Registry, ThePermissionFilesHoldThePagesCommandsAndNoOthers) {
  std::set<std::string, std::less<>> table;
  for (const auto& spec : commands::command_table()) table.emplace(spec.name);

  std::set<std::string, std::less<>> allowed, denied;
  // The names are gathered over all permissions of the application's manifest, so each command
  // needs one permission that allows it and one that denies it.
  for (const auto& [id, permission] : ctx_->authority().manifests().at("__app-acl__").permissions) {
    allowed.insert(permission.commands_allowed.begin(), permission.commands_allowed.end());
    denied.insert(permission.commands_denied.begin(), permission.commands_denied.end());
  }
  EXPECT_EQ(allowed, table);
  EXPECT_EQ(denied, table);
  for (const auto& [key, entries] : ctx_->authority().allowed_commands())
    if (!key.starts_with("plugin:")) EXPECT_TRUE(table.contains(key)) << key << " is granted but no command of the pages";

  std::ifstream in(ZORV_PAGE_CONTRACT);
  auto contract = nlohmann::ordered_json::parse(in);
  std::vector<std::string> invoked;
  for (const auto& c : contract.at("commands")) invoked.push_back(c.at("name"));
  for (const auto& c : contract.at("pluginCommands")) invoked.push_back(c.at("name"));
  // The plugin commands count on both sides, so this compares the number of application commands
  // in the contract with the table; their names are checked by the loop below.
  EXPECT_EQ(invoked.size(), table.size() + contract.at("pluginCommands").size());
  for (const auto& name : invoked) {
    auto verdict = gate_->check(name, "main", "http://127.0.0.1:14520/");
    // The message is evaluated only on failure, so error() is not called on a verdict that holds a
    // success.
    EXPECT_TRUE(verdict) << name << ": " << verdict.error();
  }
}

TEST(NetworkWatcher, CountsWhatCameAndWent) {
  auto change = network::compare({"eth0 10.0.0.1", "eth0 10.0.0.2"}, {"eth0 10.0.0.2", "wlan0 10.0.0.1"});
  EXPECT_EQ(change.came, 1u);
  EXPECT_EQ(change.went, 1u);
}

TEST(NetworkWatcher, CallsOncePerChange) {
  // The counters are shared with the callbacks because nothing here stops the watcher, which may
  // still sample after the test has returned.
  auto samples = std::make_shared<std::atomic<int>>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  network::start_network_watcher([calls] { ++*calls; },
                                 {.interval = 5ms,
                                  .sample = [samples]() -> network::AddressSet {
                                    int n = ++*samples;
                                    // Samples 1 to 3 give one address and all later ones two, so
                                    // there is a single change, at the fourth.
                                    if (n < 4) return {"eth0 10.0.0.1"};
                                    return {"eth0 10.0.0.1", "eth0 10.0.0.2"};
                                  },
                                  .notices = false});
  // Waiting for ten samples leaves several unchanged ones after the change, which would expose a
  // repeated call.
  ASSERT_TRUE(zorv_test::eventually([&] { return samples->load() >= 10; }));
  EXPECT_EQ(calls->load(), 1);
}

TEST(NetworkWatcher, LeavesOutLoopbackAndLinkLocal) {
  for (const auto& text : network::address_set()) {
    // Each entry is an interface name, a space and the address. Without a space, rfind gives npos,
    // and adding 1 wraps to 0, so the whole text is checked.
    auto address = text.substr(text.rfind(' ') + 1);
    EXPECT_FALSE(address.starts_with("127.") || address.starts_with("169.254.") || address == "::1" ||
                 address.starts_with("fe80:"))
        << text;
  }
}

}  // namespace
}  // namespace zorv_lib

#include "key_capture/shortcuts.h"
#include "zorv_desktop/global_shortcuts.h"

namespace zorv_lib {
namespace {

// The layouts' keys at the scan codes the tests touch.
std::function<std::uint32_t(std::uint32_t)> layout(std::map<std::uint32_t, char> changed) {
  // Returns a lookup from scan code to character in which the changed keys win over the US layout.
  return [changed](std::uint32_t scan) -> std::uint32_t {
    if (auto it = changed.find(scan); it != changed.end()) return static_cast<std::uint32_t>(it->second);
    // The index is the scan code: 2 is '1', 16 is 'q', 21 is 'y', 30 is 'a', 39 is ';' and 44 is
    // 'z'. The question marks only keep the positions aligned, and codes past the end give 0.
    const char* us = "??1234567890-=??qwertyuiop[]??asdfghjkl;'`?\\zxcvbnm,./";
    return scan < std::strlen(us) ? static_cast<std::uint32_t>(us[scan]) : 0;
  };
}

TEST(LayoutKeyCode, FollowsTheLayout) {
  auto us = layout({});
  auto german = layout({{21, 'z'}, {44, 'y'}});
  auto french = layout({{16, 'a'}, {30, 'q'}, {39, 'm'}});
  using key_capture::layout_key_code;
  // KeyY is the key at scan code 21, where the German layout has 'z', hence KeyZ.
  EXPECT_EQ(layout_key_code("KeyY", german), "KeyZ");
  EXPECT_EQ(layout_key_code("KeyZ", german), "KeyY");
  EXPECT_EQ(layout_key_code("KeyY", us), "KeyY");
  EXPECT_EQ(layout_key_code("KeyQ", french), "KeyA");
  EXPECT_EQ(layout_key_code("Semicolon", french), "KeyM");
  // The layout gives ';' here, which is neither letter nor digit, so the name stays; the French
  // 'm' on the same key renamed it.
  EXPECT_EQ(layout_key_code("Semicolon", us), "Semicolon");
  EXPECT_EQ(layout_key_code("Key1", us), "Digit1");
  // Names that are not one plain letter or digit key come back untouched, including a lower-case
  // "Keya" and a combination.
  for (const char* same : {"F13", "Space", "Key", "Keya", "Control+KeyA", "Digit"})
    EXPECT_EQ(layout_key_code(same, us), same) << same;
}

TEST(Hotkeys, ParseNamesAndIds) {
  auto a = zorv_desktop::parse_hotkey("Control+Shift+KeyM");
  auto b = zorv_desktop::parse_hotkey("shift+ctrl+keym");
  ASSERT_TRUE(a && b);
  // Letter case, the order of the modifiers and the short form "ctrl" must not matter, or one
  // combination could be registered under two IDs.
  EXPECT_EQ(a->id, b->id);
  // X key codes are the kernel's codes plus 8, so M is 50 + 8 = 58 and F13 is 183 + 8 = 191.
  EXPECT_EQ(a->key, 50u + 8);
  EXPECT_EQ(zorv_desktop::parse_hotkey("F13")->key, 183u + 8);
  // Empty text, a missing key, an unknown name, a key before its modifier, and modifiers alone.
  for (const char* bad : {"", "Control+", "Nope", "KeyA+Control", "Control+Shift"})
    EXPECT_FALSE(zorv_desktop::parse_hotkey(bad)) << bad;
}

}  // namespace
}  // namespace zorv_lib

#include "snap_layout/snap_layout.h"

namespace snap_layout {
namespace {

TEST(SnapLayout, ScriptCarriesTheOptions) {
  // The quote inside the button ID tests escaping: put in raw, it would end the script's string
  // early.
  auto script = page_script({.button_id = "max\"button", .padding_left = 3, .padding_all = -2, .display = true});
  EXPECT_EQ(script.find("__SNAP_BUTTON_ID__"), std::string::npos);
  // The shared prefix catches any padding placeholder left unfilled.
  EXPECT_EQ(script.find("__SNAP_PADDING"), std::string::npos);
  EXPECT_NE(script.find(R"(let targetId = "max\"button";)"), std::string::npos);
  EXPECT_NE(script.find("const display = true;"), std::string::npos);
  EXPECT_NE(script.find("left: 3, right: 0"), std::string::npos);
  EXPECT_NE(script.find("all: -2 }"), std::string::npos);
  // The colour was not among the options, so this is a default. The x delimiter is needed because
  // the text itself contains a bracket followed by a quote.
  EXPECT_NE(script.find(R"x("rgba(196, 42, 28, 0.42)")x"), std::string::npos);
}

TEST(SnapLayout, ScalesHalvesAwayFromZero) {
  EXPECT_EQ(scale(1, 1.5), 2);
  // -1.5 has to become -2; adding a half and rounding down would give -1.
  EXPECT_EQ(scale(-1, 1.5), -2);
  EXPECT_EQ(scale(45, 1.5), 68);
  // 46.5 becomes 47, where rounding halves to even would give 46.
  EXPECT_EQ(scale(31, 1.5), 47);
}

}  // namespace
}  // namespace snap_layout
