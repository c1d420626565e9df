/*
 * Tests log filtering from the text of a spec to the lines that come out. The first tests parse
 * specs and ask the resulting filter directly about levels, targets and messages. The next one
 * applies a filter to real loggers that write into a string. The last ones set environment
 * variables and initialise logging in a child process, whose stderr is matched against a pattern,
 * because that setup changes state of the whole process.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "zorv_rt/log.h"
#include "zorv_rt/log_control.h"
#include "zorv_rt/log_filter.h"

namespace zorv_rt {
namespace {

using L = LogLevel;

struct Probe {
  const char* target;
  LogLevel level;
  bool passes;
};

// The errors must match in full and in order; an empty list means that the spec parses without
// complaint.
struct FilterCase {
  const char* spec;
  std::vector<std::string> errors;
  std::vector<Probe> probes;
};

// A bad directive is reported and dropped while the rest still count. In "warn,x=loud,y", x falls
// back to the general warn, and the bare name y lets even trace through. The longer matching
// target wins, so zorv_call::session gets trace although zorv_call has info; for the same target
// the later directive wins. With no usable directive left, only errors pass.
TEST(LogFilter, DirectivesTable) {
  const std::vector<FilterCase> cases = {
      {"", {}, {{"zorv_lib::ipc", L::error, true}, {"zorv_lib::ipc", L::warn, false}}},
      {"warn,zorv_call::session=debug",
       {},
       {{"zorv_lib::ipc", L::warn, true},
        {"zorv_lib::ipc", L::info, false},
        {"zorv_call::session", L::debug, true},
        {"zorv_call::session", L::trace, false}}},
      {"info", {}, {{"libwebrtc", L::info, true}, {"libwebrtc", L::debug, false}}},
      {"INFO", {}, {{"libwebrtc", L::info, true}}},
      {"zorv_lib", {}, {{"zorv_lib::ipc", L::trace, true}, {"libwebrtc", L::error, false}}},
      {"zorv_lib=", {}, {{"zorv_lib::ipc", L::trace, true}}},
      {"zorv_call=info,zorv_call::session=trace",
       {},
       {{"zorv_call::audio", L::info, true}, {"zorv_call::audio", L::debug, false}, {"zorv_call::session", L::trace, true}}},
      {"x=info,x=warn", {}, {{"x", L::warn, true}, {"x", L::info, false}}},
      {" warn , ,libwebrtc = trace", {}, {{"a", L::warn, true}, {"libwebrtc", L::trace, false}}},
      {"off", {}, {{"a", L::error, false}}},
      {"zorv_lib=loud", {"invalid logging spec 'loud'"}, {{"zorv_lib", L::error, true}, {"zorv_lib", L::warn, false}}},
      {"warn,x=loud,y", {"invalid logging spec 'loud'"}, {{"x", L::warn, true}, {"y", L::trace, true}}},
      {"a=b=c,info", {"invalid logging spec 'a=b=c'"}, {{"a", L::info, true}}},
      {"info/a/b", {"invalid logging spec 'info/a/b' (too many '/'s)"}, {{"a", L::error, true}, {"a", L::warn, false}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto parsed = parse_log_filter(c.spec);
    EXPECT_EQ(parsed.errors, c.errors);
    for (auto& p : c.probes)
      EXPECT_EQ(parsed.filter.enabled(p.level, p.target), p.passes) << p.target << " " << int(p.level);
  }
}

TEST(LogFilter, RegexFilterAndItsErrors) {
  auto ok = parse_log_filter("info/fo+");
  EXPECT_TRUE(ok.errors.empty());
  EXPECT_TRUE(ok.filter.matches("a fooo b"));
  EXPECT_FALSE(ok.filter.matches("bar"));
  EXPECT_TRUE(ok.filter.enabled(L::info, "a"));

  // A regex that does not compile costs only the message filter: the info level before the slash
  // stays in force, and any text matches.
  auto bad = parse_log_filter("info/(");
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_TRUE(bad.errors[0].starts_with("invalid regex filter - ")) << bad.errors[0];
  EXPECT_TRUE(bad.filter.enabled(L::info, "a"));
  EXPECT_TRUE(bad.filter.matches("anything"));
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(parse_log_filter("").filter.max_level(), L::error);
  // The maximum covers the directives for single targets too: debug applies only to a, yet it is
  // the result.
  EXPECT_EQ(parse_log_filter("warn,a=debug,b=info").filter.max_level(), L::debug);
}

TEST(Logging, LoggersFollowTheFilterAndRegex) {
  auto out = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
  sink->set_pattern("%n %l %v");
  set_log_sink(sink);
  auto early = logger("test_early::x");  // made before the filter: re-levelled by it
  // A line must pass both the level and the regex. "keep early info" is below warn, "keep trace"
  // is below debug, and "dropped by regex" has the level but lacks "keep", so two of the five
  // lines remain.
  apply_log_filter(parse_log_filter("warn,test_mod=debug/keep").filter);
  early->warn("keep early warn");
  early->info("keep early info");
  logger("test_mod::inner")->debug("keep debug {}", 1);
  logger("test_mod::inner")->debug("dropped by regex");
  logger("test_mod::inner")->trace("keep trace");
  // The sink and filter are shared by the whole process, and the sink writes to the stream by
  // reference, so it is detached before the stream goes away at the end of the test.
  set_log_sink(nullptr);
  apply_log_filter(LogFilter{});
  EXPECT_EQ(out->str(), "test_early::x warning keep early warn\ntest_mod::inner debug keep debug 1\n");
  EXPECT_EQ(logger("test_mod::inner"), logger("test_mod::inner"));
}

TEST(LoggingDeathTest, InitReadsTheEnvironmentAndWarns) {
  // The threadsafe style runs the test binary afresh for the child, so logging set up by earlier
  // tests is not carried over. The pattern is anchored at both ends: each warning must appear
  // exactly once although init_logging runs twice, and the info line must not appear.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("ZORV_LOG", "warn,x=loud,a=b=c", 1);
        setenv("ZORV_LOG_STYLE", "never", 1);
        init_logging();
        init_logging();
        logger("some::module")->warn("shown warning");
        logger("some::module")->info("hidden info");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^warning: invalid logging spec 'loud', ignoring it\nwarning: invalid logging spec 'a=b=c', ignoring it\n"
      "\\[[^]]*warning some::module\\] shown warning\n$");
}

TEST(LoggingDeathTest, StyleAlwaysColoursEvenWithoutATerminal) {
  // The child's stderr is captured and is not a terminal, so the escape codes around the level can
  // come only from the "always" style.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("ZORV_LOG", "info", 1);
        setenv("ZORV_LOG_STYLE", "always", 1);
        init_logging();
        logger("m")->info("coloured");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "\x1b\\[[0-9;]*minfo\x1b\\[m m\\] coloured");
}

TEST(LoggingDeathTest, NoFilterMeansErrorsOnly) {
  // The child inherits the environment, so the variable is removed there first. The anchored
  // pattern would fail if the warning were printed as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("ZORV_LOG");
        init_logging();
        logger("m")->warn("hidden");
        logger("m")->error("shown");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^\\[[^]]*error m\\] shown\n$");
}

}  // namespace
}  // namespace zorv_rt
