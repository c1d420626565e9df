// What the participants say they read, and what the switches decide from it.
#include "session/codec_answers.h"

#include <gtest/gtest.h>

namespace zorv_call::session {
namespace {

using namespace std::chrono_literals;

// The whole text is compared, so a change of spacing or key order fails here even if the JSON
// means the same.
TEST(CodecsPayload, IsCompactWithHevcFirst) {
  EXPECT_EQ(codecs_payload(true, false), R"({"hevc":true,"red":false})");
  EXPECT_EQ(codecs_payload(false, true), R"({"hevc":false,"red":true})");
}

// A string, a number, a missing key, an array, broken JSON and an empty payload each read as no
// for the field concerned, and none is an error.
TEST(CodecsPayload, CountsOnlyJsonTrueAsYes) {
  struct Case {
    const char* payload;
    bool hevc, red;
  } cases[] = {
      {R"({"hevc":true,"red":true})", true, true},
      {R"({"hevc":"yes","red":1})", false, false},
      {R"({"red":true})", false, true},
      {R"([true,true])", false, false},
      {"not json", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto a = read_codecs_payload(c.payload);
    EXPECT_EQ(a.hevc, c.hevc) << c.payload;
    EXPECT_EQ(a.red, c.red) << c.payload;
  }
}

// The default age of 20s is past the ten-second hold, so only the answer counts unless a test
// gives an age.
ParticipantCodecEntry said(Said s, std::optional<std::chrono::nanoseconds> since = 20s) { return {since, s}; }

TEST(DecideCodec, UsesTheThingExactlyWhenEveryoneReadsIt) {
  // The first argument is whether the thing is in use now, and Switch means leaving that state. An
  // empty list does not count as everyone reading it.
  EXPECT_TRUE(std::holds_alternative<Switch>(decide_codec(true, {})));
  EXPECT_TRUE(std::holds_alternative<Keep>(decide_codec(false, {})));
  EXPECT_TRUE(std::holds_alternative<Keep>(decide_codec(true, {said(Said::Yes), said(Said::Yes)})));
  EXPECT_TRUE(std::holds_alternative<Switch>(decide_codec(false, {said(Said::Yes)})));
  EXPECT_TRUE(std::holds_alternative<Switch>(decide_codec(true, {said(Said::Yes), said(Said::No)})));
  EXPECT_TRUE(std::holds_alternative<Keep>(decide_codec(false, {said(Said::Yes), said(Said::No)})));
}

TEST(DecideCodec, ANewcomerHoldsTheSwitchForTenSecondsAfterItCame) {
  // One silent newcomer is enough to wait: 10s less the 3500ms since it came leaves 6500ms.
  auto d = decide_codec(true, {said(Said::Yes), said(Said::Yes), said(Said::Nothing, 3500ms)});
  ASSERT_TRUE(std::holds_alternative<Wait>(d));
  EXPECT_EQ(std::get<Wait>(d).delay, 6500ms);
  // Not in use already suits a silent participant, so there is nothing to wait for.
  EXPECT_TRUE(std::holds_alternative<Keep>(decide_codec(false, {said(Said::Yes), said(Said::Nothing, 3500ms)})));
  // Without a time of arrival there is no hold to count down, so silence acts as a no at once.
  EXPECT_TRUE(std::holds_alternative<Switch>(decide_codec(true, {said(Said::Nothing, std::nullopt)})));
  EXPECT_TRUE(std::holds_alternative<Wait>(decide_codec(true, {said(Said::Nothing, 9999ms)})));
  EXPECT_TRUE(std::holds_alternative<Switch>(decide_codec(true, {said(Said::Nothing, 10s)})));
}

}  // namespace
}  // namespace zorv_call::session
