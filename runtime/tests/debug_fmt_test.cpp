/*
 * Pins down the exact debug text of strings, numbers, containers, durations, enums and records, in
 * the notation of Rust's `{:?}`. The demo types opt in through macros placed in their own
 * namespace. Whole strings are compared, so even a changed space or quote fails a test.
 */
#include <gtest/gtest.h>

#include "zorv_rt/debug_fmt.h"

namespace demo {

enum class TrackSource { Unknown, Camera, ScreenShare };
ZORV_DEBUG_ENUM(TrackSource, Unknown, Camera, ScreenShare)

struct Info {
  std::string sid;
  std::optional<int> layer;
  TrackSource source;
  std::vector<double> rates;
};
// The expected record text further down shows the fields in this order.
ZORV_DEBUG_RECORD(Info, sid, layer, source, rates)

struct Empty {};
ZORV_DEBUG_RECORD(Empty)

}  // namespace demo

namespace {

using zorv_rt::debug;
using zorv_rt::debug_str;

TEST(DebugFmt, StringsAsRustPrintsThem) {
  // Control, zero-width and combining characters are escaped, while other non-ASCII text passes
  // through unchanged. A byte that is not valid UTF-8 becomes U+FFFD. The NUL case gives its
  // length, 7, because a plain C string would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"it's", R"("it's")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", R"("zero\u{200b}width\u{feff}")"},
      {"e\xcc\x81", R"("e\u{301}")"},
      {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(debug_str(in), want);
}

TEST(DebugFmt, ValuesOptionalsAndContainers) {
  EXPECT_EQ(debug(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(debug(std::optional<int>()), "None");
  EXPECT_EQ(debug(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug(std::map<std::string, bool>{{"a", true}}), R"({"a": true})");
  EXPECT_EQ(debug(std::make_pair(1, 'x')), "(1, 'x')");
  // The trailing comma tells a tuple of one from a value in brackets.
  EXPECT_EQ(debug(std::tuple<int>(1)), "(1,)");
  EXPECT_EQ(debug(std::expected<int, std::string>(std::unexpect, "no")), R"(Err("no"))");
  EXPECT_EQ(debug(std::expected<void, std::string>()), "Ok(())");
  // `uint8_t` is a character type in C++, so without special care it could print as a control
  // character.
  EXPECT_EQ(debug(uint8_t{7}), "7");
}

TEST(DebugFmt, FloatsAndDurations) {
  // Whole numbers keep their `.0`; 1e16 and 1.5e-5 take the exponent form, but 0.0001 does not.
  const std::pair<double, const char*> floats[] = {
      {1.0, "1.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e16, "1e16"}, {1.5e-5, "1.5e-5"}, {0.0001, "0.0001"}, {0.0, "0.0"}};
  for (auto& [v, want] : floats) EXPECT_EQ(debug(v), want);
  EXPECT_EQ(debug(0.5f), "0.5");
  using namespace std::chrono_literals;
  // The largest unit that leaves at least one is used: 1500 ms becomes 1.5s and 1001 ns becomes
  // 1.001µs, while 15 ms stays as it is.
  EXPECT_EQ(debug(1500ms), "1.5s");
  EXPECT_EQ(debug(15s), "15s");
  EXPECT_EQ(debug(15ms), "15ms");
  EXPECT_EQ(debug(100us), "100µs");
  EXPECT_EQ(debug(1001ns), "1.001µs");
  EXPECT_EQ(debug(0ns), "0ns");
}

TEST(DebugFmt, RecordsEnumsAndFmt) {
  demo::Info info{"TR_1", 2, demo::TrackSource::ScreenShare, {1.0}};
  EXPECT_EQ(debug(info), R"(Info { sid: "TR_1", layer: Some(2), source: ScreenShare, rates: [1.0] })");
  EXPECT_EQ(debug(demo::Empty{}), "Empty");
  // The wrapper gives debug text under both `{:?}` and `{}`.
  EXPECT_EQ(fmt::format("room {:?} / {}", zorv_rt::dbg(std::string("a\nb")), zorv_rt::dbg(demo::TrackSource::Camera)),
            R"(room "a\nb" / Camera)");
}

}  // namespace
