// What the session reads out of the server's messages: trickled candidates and the data
// channels' maximum message size.
#include <gtest/gtest.h>

#include "rtc_engine/rtc_session.h"

namespace livekit::rtc_engine {
namespace {

// Feeds literal strings to the two readers of server text, with no server or session involved. The
// size reader falls back to a number when it finds nothing usable, while the candidate reader
// reports failure and leaves the choice to its caller.
TEST(SignalMessagesTest, MaximumMessageSizeFromTheAnswer) {
  struct Case {
    std::string sdp;
    uint64_t size;
  };
  // 64000 is both default and ceiling: 262144 is cut down to it, and a missing, negative,
  // non-numeric or overflowing value yields it. Spaces and a leading plus are accepted, the first
  // of two attributes wins (700, not 900), and the last line needs no line break.
  std::vector<Case> cases = {
      {"v=0\r\nm=application 9\r\n", 64000},
      {"a=max-message-size:262144\r\n", 64000},
      {"a=max-message-size:1200\r\n", 1200},
      {"  a=max-message-size:  1200  \r\n", 1200},
      {"a=max-message-size:+500\n", 500},
      {"a=max-message-size:-5\n", 64000},
      {"a=max-message-size:abc\n", 64000},
      {"a=max-message-size:\n", 64000},
      {"a=max-message-size:+\n", 64000},
      {"a=max-message-size:99999999999999999999999\n", 64000},
      {"a=max-message-size:700\r\na=max-message-size:900\r\n", 700},
      {"a=max-message-size:800", 800},
  };
  for (auto& c : cases) EXPECT_EQ(negotiated_max_message_size(c.sdp), c.size) << c.sdp;
}

TEST(SignalMessagesTest, TrickledCandidateJson) {
  // The unknown key "x" must be ignored, not rejected.
  auto object = read_ice_candidate_json(R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":0,"x":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->sdp_mid, "0");
  EXPECT_EQ(object->sdp_mline_index, 0);
  EXPECT_EQ(object->candidate, "candidate:1 1 udp 1 1.2.3.4 5 typ host");
  // The array form is positional: mid, line index, candidate. Negative indexes pass through
  // unchanged.
  auto array = read_ice_candidate_json(R"(["1", -3, "c"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->sdp_mline_index, -3);
  // Rejected are an index one above the int32 maximum, a fraction, a missing or repeated key,
  // arrays of the wrong length and text after the object.
  for (std::string bad : {R"({"sdpMid":"0","sdpMLineIndex":2147483648,"candidate":"c"})",
                          R"({"sdpMid":"0","sdpMLineIndex":1.5,"candidate":"c"})",
                          R"({"sdpMid":"0","candidate":"c"})",
                          R"({"sdpMid":"0","sdpMid":"1","sdpMLineIndex":0,"candidate":"c"})",
                          R"(["0", 0])", R"(["0", 0, "c", 1])", R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c"} x)"})
    EXPECT_FALSE(read_ice_candidate_json(bad)) << bad;
  // The int32 minimum still fits, and whitespace around the object is allowed.
  EXPECT_TRUE(read_ice_candidate_json(R"( {"sdpMid":"0","sdpMLineIndex":-2147483648,"candidate":"c"}  )"));
}

}  // namespace
}  // namespace livekit::rtc_engine
