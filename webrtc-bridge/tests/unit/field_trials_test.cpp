// How the factory's field trials are composed and looked up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "livekit_ffi/field_trials.h"

namespace {

using livekit_ffi::ZorvFieldTrials;

// Builds the composite as a factory would, with ZORV_FIELD_TRIALS set (or unset) for the call.
std::unique_ptr<livekit_ffi::CompositeFieldTrials> composite(const char* env, bool zero_playout_delay = false,
                                                             bool warp = false) {
  // The environment belongs to the whole process, so the variable is set or cleared before each
  // build and cleared again afterwards; otherwise one test's trials would leak into the next.
  if (env) ::setenv("ZORV_FIELD_TRIALS", env, 1);
  else ::unsetenv("ZORV_FIELD_TRIALS");
  // The variable is read during this call. The result must keep its own copy of the text, because
  // lookups happen after the variable is gone.
  auto trials = livekit_ffi::make_field_trials(zero_playout_delay, warp);
  ::unsetenv("ZORV_FIELD_TRIALS");
  return trials;
}

// A name in the variable replaces the built-in value for that name only, and the first of two
// duplicates wins: A/1/A/2/ gives 1. A value without its closing slash is ignored. An empty value
// hides a built-in one but not one supplied by an option, so WebRTC-IceHandshakeDtls// with warp
// on still gives Enabled.
TEST(FieldTrials, LookupTable) {
  struct Case {
    const char* env;
    bool zero_playout_delay;
    bool warp;
    const char* trial;
    const char* expected;
  } cases[] = {
      {nullptr, false, false, "WebRTC-CongestionWindow", "MinBitrate:30000"},
      {nullptr, false, false, "WebRTC-StrictPacingAndProbing", "1.0,2000,80,40,-60,0"},
      {nullptr, false, false, "WebRTC-Bwe-ProbingConfiguration", "alr_interval:2s,alloc_current_bwe_limit:4"},
      {nullptr, false, false, "WebRTC-Bwe-InjectedCongestionController", "Enabled"},
      {nullptr, false, false, "WebRTC-Video-H26xPacketBuffer", "Enabled"},
      {nullptr, false, false, "WebRTC-Bwe-LossBasedBweV2", "Enabled:false"},
      {nullptr, false, false, "WebRTC-Foo", ""},
      {nullptr, false, false, "webrtc-congestionwindow", ""},
      {"WebRTC-CongestionWindow/MinBitrate:50000/", false, false, "WebRTC-CongestionWindow", "MinBitrate:50000"},
      {"WebRTC-CongestionWindow/MinBitrate:50000/", false, false, "WebRTC-Video-H26xPacketBuffer", "Enabled"},
      {"A/1/A/2/", false, false, "A", "1"},
      {"A/1/B", false, false, "A", "1"},
      {"A/1/B", false, false, "B", ""},
      {"A/1", false, false, "A", ""},
      {"WebRTC-Bwe-LossBasedBweV2//", false, false, "WebRTC-Bwe-LossBasedBweV2", ""},
      {nullptr, false, true, "WebRTC-IceHandshakeDtls", "Enabled"},
      {nullptr, false, false, "WebRTC-IceHandshakeDtls", ""},
      {"WebRTC-IceHandshakeDtls/Disabled/", false, true, "WebRTC-IceHandshakeDtls", "Disabled"},
      {"WebRTC-IceHandshakeDtls//", false, true, "WebRTC-IceHandshakeDtls", "Enabled"},
      {nullptr, true, false, "WebRTC-ForcePlayoutDelay", "min_ms:0,max_ms:0"},
      {nullptr, false, false, "WebRTC-ForcePlayoutDelay", ""},
      {"WebRTC-ForcePlayoutDelay/min_ms:10,max_ms:20/", true, false, "WebRTC-ForcePlayoutDelay",
       "min_ms:10,max_ms:20"},
  };
  for (const auto& c : cases) {
    auto trials = composite(c.env, c.zero_playout_delay, c.warp);
    EXPECT_EQ(trials->Lookup(c.trial), c.expected)
        << "env " << (c.env ? c.env : "(unset)") << ", trial " << c.trial;
  }
}

// One member is present without options, and each option turned on adds another: 1, then 2, then
// 3.
TEST(FieldTrials, MembersFollowTheOptions) {
  EXPECT_EQ(composite(nullptr, false, false)->size(), 1u);
  EXPECT_EQ(composite(nullptr, true, false)->size(), 2u);
  EXPECT_EQ(composite(nullptr, true, true)->size(), 3u);
}

// A pair counts only when both its name and its value end in a slash. In a/b/c/ the c is a name
// with no value after it, so just the first pair remains. Spaces are kept as part of the text.
TEST(FieldTrials, ParserKeepsEmptyNamesAndValuesAndIgnoresATrailingPiece) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(livekit_ffi::parse_field_trials("//"), (Pairs{{"", ""}}));
  EXPECT_EQ(livekit_ffi::parse_field_trials("a/b/c/"), (Pairs{{"a", "b"}}));
  EXPECT_EQ(livekit_ffi::parse_field_trials("a/"), Pairs{});
  EXPECT_EQ(livekit_ffi::parse_field_trials(" a / b /"), (Pairs{{" a ", " b "}}));
}

TEST(FieldTrials, ClonesAnswerIdentically) {
  auto trials = composite("X/1/", true, true);
  auto copy = trials->clone();
  // The original is destroyed before the lookups, so a clone that still pointed into it would
  // fail. The three names cover the variable and both options.
  trials.reset();
  EXPECT_EQ(copy->Lookup("X"), "1");
  EXPECT_EQ(copy->Lookup("WebRTC-ForcePlayoutDelay"), "min_ms:0,max_ms:0");
  EXPECT_EQ(copy->Lookup("WebRTC-IceHandshakeDtls"), "Enabled");
}

// Three builds in one process give 1, 2 and then nothing, which a value cached from the first
// build could not do.
TEST(FieldTrials, EachFactoryReadsTheVariableAgain) {
  EXPECT_EQ(composite("X/1/")->Lookup("X"), "1");
  EXPECT_EQ(composite("X/2/")->Lookup("X"), "2");
  EXPECT_EQ(composite(nullptr)->Lookup("X"), "");
}

}  // namespace
