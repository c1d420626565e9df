// The bridge's two error texts: writer, decoder, and the library error they come from.
#include <gtest/gtest.h>

#include "livekit_ffi/rtc_error.h"

namespace {

using livekit_ffi::RtcError;
using livekit_ffi::SdpParseError;

// The text has a fixed head of 22 characters: eight hex digits for the type, eight for the detail,
// two for the cause flag and four for the cause code. The message follows without a separator. In
// the second row, type 4, detail 4, a set flag and code 12 give 00000004, 00000004, 01 and 000c,
// then x.
TEST(RtcErrorText, WritesFixedWidthLowerCaseHex) {
  struct Case {
    RtcError error;
    std::string text;
  } cases[] = {
      {{.error_type = 6, .message = "bad state"}, "0000000600000000000000bad state"},
      {{.error_type = 4, .message = "x", .error_detail = 4, .has_sctp_cause_code = true, .sctp_cause_code = 12},
       "000000040000000401000cx"},
      {{.error_type = 10, .message = "failed to initialize pc"}, "0000000a00000000000000failed to initialize pc"},
      {{.error_type = 11, .message = "", .error_detail = 7, .has_sctp_cause_code = true, .sctp_cause_code = 0xffff},
       "0000000b0000000701ffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_text(), c.text);
    // Reading the text back must restore every field, including 0xffff, the largest code that four
    // digits can hold.
    EXPECT_EQ(RtcError::parse(c.text), c.error) << c.text;
  }
}

// This decoder does not fail: a text that breaks the layout becomes type 0 with the whole text as
// its message. The rows mark the limits: type 11 is kept elsewhere in these tests but 12 reads as
// 0, and detail 7 is kept but 8 reads as 0. The row with a plus sign rules out number parsing that
// accepts a sign.
TEST(RtcErrorText, DecoderTable) {
  struct Case {
    std::string text;
    RtcError expected;
  } cases[] = {
      // 21 characters: too short, the whole text is the message.
      {"000000060000000000000", {.error_type = 0, .message = "000000060000000000000"}},
      // Out-of-range type and detail read as 0; the rest stays.
      {"0000000c00000000000000m", {.error_type = 0, .message = "m"}},
      {"0000000100000008000000m", {.error_type = 1, .message = "m"}},
      // Upper-case digits are read too.
      {"0000000A00000000000000m", {.error_type = 10, .message = "m"}},
      // A cause flag other than 1 is false, the code is still read.
      {"0000000100000000020005m", {.error_type = 1, .message = "m", .sctp_cause_code = 5}},
      // A non-hexadecimal field fails the layout.
      {"000000g600000000000000m", {.error_type = 0, .message = "000000g600000000000000m"}},
      {"+000000600000000000000m", {.error_type = 0, .message = "+000000600000000000000m"}},
      // Exactly 22 characters: an empty message.
      {"0000000200000000000000", {.error_type = 2, .message = ""}},
      // Byte 22 inside a multi-byte character: not the layout.
      {"000000020000000000000\xc3\xa9x", {.error_type = 0, .message = "000000020000000000000\xc3\xa9x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RtcError::parse(c.text), c.expected) << c.text;
}

TEST(RtcErrorText, FromLibraryErrorCopiesCauseOnlyWhenPresent) {
  webrtc::RTCError plain(webrtc::RTCErrorType::INVALID_STATE, "bad state");
  auto a = livekit_ffi::to_rtc_error(plain);
  EXPECT_EQ(a, (RtcError{.error_type = 6, .message = "bad state"}));

  // Range error and SCTP failure are both number 4 in their enums, so this error must give the
  // same text as the second row of the writer's table.
  webrtc::RTCError sctp(webrtc::RTCErrorType::INVALID_RANGE, "x");
  sctp.set_error_detail(webrtc::RTCErrorDetailType::SCTP_FAILURE);
  sctp.set_sctp_cause_code(12);
  EXPECT_EQ(livekit_ffi::to_rtc_error(sctp).to_text(), "000000040000000401000cx");
  EXPECT_EQ(livekit_ffi::to_rtc_error(webrtc::RTCError::OK()).error_type, 0u);
}

TEST(RtcErrorText, ErrorReturningFormCarriesTheText) {
  // The return type is spelled out because the body only throws; without it the lambda would be
  // deduced to return void.
  auto failed = livekit_ffi::error_returning([]() -> int {
    livekit_ffi::throw_rtc_error(RtcError{.error_type = 3, .message = "nope"});
  });
  // ASSERT stops the test here if the call succeeded, since the next line reads an error that
  // would not exist.
  ASSERT_FALSE(failed);
  EXPECT_EQ(RtcError::parse(failed.error()), (RtcError{.error_type = 3, .message = "nope"}));
  auto fine = livekit_ffi::error_returning([] { return 7; });
  EXPECT_EQ(fine.value(), 7);
}

// The first eight hex digits give the length of the line in bytes, and the description takes the
// rest. In the last row the accented letter is two bytes, so four characters count as 5.
TEST(SdpParseErrorText, RoundTrips) {
  struct Case {
    SdpParseError error;
    std::string text;
  } cases[] = {
      {{"a=foo", "bad"}, "00000005a=foobad"},
      {{"", "bad"}, "00000000bad"},
      {{"a=x\xc3\xa9", ""}, "00000005a=x\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_text(), c.text);
    EXPECT_EQ(SdpParseError::parse(c.text), c.error);
  }
}

// Unlike RtcError::parse, this decoder ends the process on malformed text. The cases are a head of
// under eight digits, a z among the digits, and a stated length of 9 with only three bytes left.
TEST(SdpParseErrorTextDeathTest, TextsNotOfTheWriterEndTheProcess) {
  EXPECT_DEATH(SdpParseError::parse("0000"), "shorter");
  EXPECT_DEATH(SdpParseError::parse("0000000zabc"), "not hexadecimal");
  EXPECT_DEATH(SdpParseError::parse("00000009abc"), "does not fit");
}

}  // namespace
