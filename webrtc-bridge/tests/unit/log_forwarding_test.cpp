// The library's log lines as they reach the engine's log.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <zorv_rt/log.h>

#include "livekit_ffi/log_sink.h"
#include "webrtc_bridge/webrtc.h"

namespace {

namespace ffi = webrtc_bridge::webrtc::ffi;

// At most one line break comes off the end. "\r\n" counts as a single break, "abc\n\n" keeps its
// first "\n", and a lone "\r" is not taken for a break. Empty text comes back empty.
TEST(LogForwarding, OneTrailingLineBreakIsStripped) {
  EXPECT_EQ(ffi::strip_line_break("abc\r\n"), "abc");
  EXPECT_EQ(ffi::strip_line_break("abc\n"), "abc");
  EXPECT_EQ(ffi::strip_line_break("abc"), "abc");
  EXPECT_EQ(ffi::strip_line_break(""), "");
  EXPECT_EQ(ffi::strip_line_break("abc\n\n"), "abc\n");
  EXPECT_EQ(ffi::strip_line_break("abc\r"), "abc\r");
}

TEST(LogForwarding, MinimumSeverityFromTheVariable) {
  EXPECT_EQ(livekit_ffi::min_severity_for("info"), rtc::LS_INFO);
  EXPECT_EQ(livekit_ffi::min_severity_for("warning"), rtc::LS_WARNING);
  EXPECT_EQ(livekit_ffi::min_severity_for("error"), rtc::LS_ERROR);
  // Matching is exact and case-sensitive, so "Info" and "ERROR" are no better than an unknown
  // word. Whatever is not recognised falls back to the most detailed severity, not to silence.
  for (const char* other : {"Info", "warn", "", "verbose", "ERROR"})
    EXPECT_EQ(livekit_ffi::min_severity_for(other), rtc::LS_VERBOSE) << other;
  // An unset variable gives the same result as an unrecognised value.
  EXPECT_EQ(livekit_ffi::min_severity_for(std::nullopt), rtc::LS_VERBOSE);
}

// A secret's value is replaced up to its delimiter (line end, comma, space, quote or "@") and the
// text around it must survive unchanged. The cases that come back as they went in set the limits:
// "password" inside a longer word, a "Password" with no value, and a TURN address without a user
// part.
TEST(LogForwarding, SecretsAreMasked) {
  struct Case {
    const char* line;
    const char* masked;
  } cases[] = {
      {"a=ice-pwd:asd88fgpdd777uzjYhagZg", "a=ice-pwd:[redacted]"},
      {"a=ice-ufrag:8hhY\r\na=ice-pwd:asd88fgpdd777uzjYhagZg\r\na=x", "a=ice-ufrag:8hhY\r\na=ice-pwd:[redacted]\r\na=x"},
      {"Set remote ice-pwd: abcdef, ufrag: x", "Set remote ice-pwd: [redacted], ufrag: x"},
      {"TURN server username=alice password=hunter2 realm=r", "TURN server username=alice password=[redacted] realm=r"},
      {"{\"credential\":\"s3cret\",\"username\":\"u\"}", "{\"credential\":\"[redacted]\",\"username\":\"u\"}"},
      {"server turn:alice:hunter2@turn.example.org:3478", "server turn:[redacted]@turn.example.org:3478"},
      {"server turns:turn.example.org:443?transport=tcp", "server turns:turn.example.org:443?transport=tcp"},
      {"Password incorrect", "Password incorrect"},
      {"no secrets here: ice-ufrag=abc", "no secrets here: ice-ufrag=abc"},
      {"mypassword=1", "mypassword=1"},
      // The library's own candidate lines (captured from a call): the user fragment and the
      // password sit before the network id, cost and generation; addresses hold colons.
      {"(basic_port_allocator.cc:1050): Port[54039710:0:1:0:local:Net[lo:0:0:0:x:x:x:x:x/128:Loopback:id=2]]: "
       "Gathered candidate: Cand[:3470776437:1:udp:2122267903:[0:0:0:x:x:x:x:x]:36640:local::0:VMHk:"
       "HPbqYVHPjPrVl4sCKFr4O1ML:2:0:0]",
       "(basic_port_allocator.cc:1050): Port[54039710:0:1:0:local:Net[lo:0:0:0:x:x:x:x:x/128:Loopback:id=2]]: "
       "Gathered candidate: Cand[:3470776437:1:udp:2122267903:[0:0:0:x:x:x:x:x]:36640:local::0:[redacted]:"
       "[redacted]:2:0:0]"},
      {"(basic_port_allocator.cc:1050): Port[5403b990:0:1:0:local:Net[lo:127.0.0.x/8:Loopback:id=1]]: Gathered "
       "candidate: Cand[:2023325768:1:udp:2122194687:127.0.0.x:34936:local::0:VMHk:HPbqYVHPjPrVl4sCKFr4O1ML:1:0:0]",
       "(basic_port_allocator.cc:1050): Port[5403b990:0:1:0:local:Net[lo:127.0.0.x/8:Loopback:id=1]]: Gathered "
       "candidate: Cand[:2023325768:1:udp:2122194687:127.0.0.x:34936:local::0:[redacted]:[redacted]:1:0:0]"},
      {"(p2p_transport_channel.cc:1179): Adding connection from peer reflexive candidate: Cand[:2217849379:1:udp:"
       "1853832447:[0:0:0:x:x:x:x:x]:36640:prflx::0:VMHk:HPbqYVHPjPrVl4sCKFr4O1ML:2:0:0]",
       "(p2p_transport_channel.cc:1179): Adding connection from peer reflexive candidate: Cand[:2217849379:1:udp:"
       "1853832447:[0:0:0:x:x:x:x:x]:36640:prflx::0:[redacted]:[redacted]:2:0:0]"},
      // Not a candidate of the library's form: left as it is.
      {"Cand[a:b]", "Cand[a:b]"},
      {"Failed to parse: \"v=0 a=ice-pwd:HPbqYVHPjPrVl4sCKFr4O1ML\". Reason: x",
       "Failed to parse: \"v=0 a=ice-pwd:[redacted]\". Reason: x"},
      {"", ""},
  };
  // The input line is printed on failure, because the loop gives no other hint of which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(ffi::redact_secrets(c.line), c.masked) << c.line;
}

// Attaches an in-memory sink to the "libwebrtc" logger, so that a test can read back what
// forwarding wrote there. The tests set the logger's level themselves before they forward
// anything.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = zorv_rt::logger("libwebrtc");
    // The buffer keeps the last 16 records, well above the one or two that these tests expect.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // Level, logger name and text, separated by bars. spdlog ends each formatted record with a
    // line break of its own, which is why the expected strings end in "\n" although the forwarded
    // text was stripped.
    sink_->set_pattern("%l|%n|%v");
    log_->sinks().push_back(sink_);
  }
  // Removes the last sink in the list, which is the one SetUp added as long as the test body
  // appends no other.
  void TearDown() override { log_->sinks().pop_back(); }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The library's severity does not pick the level of the record: an LS_ERROR line and an LS_VERBOSE
// line both come out as debug. Stripping and masking happen on the same path, as the second line
// shows.
TEST_F(CapturedLog, EveryLineIsADebugRecordOfLibwebrtc) {
  log_->set_level(spdlog::level::trace);
  ffi::forward_log_line("(port.cc:123): something failed\n", rtc::LS_ERROR);
  ffi::forward_log_line("a=ice-pwd:xyz\r\n", rtc::LS_VERBOSE);
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "debug|libwebrtc|(port.cc:123): something failed\n");
  EXPECT_EQ(got[1], "debug|libwebrtc|a=ice-pwd:[redacted]\n");
}

TEST_F(CapturedLog, NothingIsWrittenBelowDebug) {
  log_->set_level(spdlog::level::info);
  // Even an LS_ERROR line is lost at level info, since it would be written as a debug record.
  ffi::forward_log_line("dropped\n", rtc::LS_ERROR);
  EXPECT_TRUE(lines().empty());
}

TEST_F(CapturedLog, TheSinkForwardsLibraryLinesAtOrAboveItsSeverity) {
  log_->set_level(spdlog::level::trace);
  ::setenv("ZORV_WEBRTC_LOG", "warning", 1);
  // The variable and the logger's level are both set before this call, because the sink's severity
  // and its registration are settled from them.
  ffi::init_log_forwarding();
  RTC_LOG(LS_INFO) << "not forwarded";
  RTC_LOG(LS_WARNING) << "forwarded warning";
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("forwarded warning"), std::string::npos);
  // The library ends its lines with a break and spdlog adds another, so a doubled break here would
  // mean that the stripping was skipped.
  EXPECT_EQ(got[0].find("\n\n"), std::string::npos);
}

// The library formats nothing unless the engine's log keeps "libwebrtc" debug records; the sink
// follows the filter each time forwarding is refreshed.
TEST_F(CapturedLog, TheSinkIsRegisteredOnlyWhileDebugRecordsAreKept) {
  ::setenv("ZORV_WEBRTC_LOG", "warning", 1);
  // At info the logger drops debug records, so the initialisation below must leave the sink
  // unregistered.
  log_->set_level(spdlog::level::info);
  ffi::init_log_forwarding();
  EXPECT_FALSE(ffi::log_forwarding_active());
  EXPECT_FALSE(RTC_LOG_CHECK_LEVEL(LS_ERROR));
  // With no sink that wants it, even the highest severity is a no-op in the library, and the
  // streamed text is not formatted.
  EXPECT_TRUE(rtc::LogMessage::IsNoop(rtc::LS_ERROR));
  RTC_LOG(LS_ERROR) << "while off";

  log_->set_level(spdlog::level::debug);
  // The new level takes effect on the library's side through this refresh. LS_WARNING then passes,
  // while LS_VERBOSE stays off because the variable still says "warning".
  ffi::refresh_log_forwarding();
  EXPECT_TRUE(ffi::log_forwarding_active());
  EXPECT_TRUE(RTC_LOG_CHECK_LEVEL(LS_WARNING));
  EXPECT_FALSE(RTC_LOG_CHECK_LEVEL(LS_VERBOSE));  // no per-packet dumps at warning
  RTC_LOG(LS_WARNING) << "while on";

  // The way back: raising the level and refreshing must take the sink out again, not just mute it.
  log_->set_level(spdlog::level::info);
  ffi::refresh_log_forwarding();
  EXPECT_FALSE(ffi::log_forwarding_active());
  EXPECT_TRUE(rtc::LogMessage::IsNoop(rtc::LS_ERROR));

  auto got = lines();
  // One record out of two attempts: the error logged while the sink was off was not kept for
  // later.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("while on"), std::string::npos);
}

}  // namespace
