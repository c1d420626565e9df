/*
 * Checks the NAL unit helpers, the parsing and tables of the encoder settings, and the Downscaler
 * against small inputs made by hand. The downscaler tests pass their own time points to note, so
 * many seconds of behaviour are played through without waiting. Their loops have an upper bound,
 * so a level that fails to change ends in a failed expectation and not in an endless run.
 */
#include <gtest/gtest.h>

#include "zorv_win_encoder/downscaler.h"
#include "zorv_win_encoder/encoder_settings.h"
#include "zorv_win_encoder/nal_units.h"

namespace zorv_win_encoder {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(CleanAccessUnitStart, Cases) {
  struct Case {
    const char* name;
    bool hevc;
    Bytes in;
    Bytes out;
  };
  // The second byte string is the expected result. In H.264, 0x67 and 0x68 are types 7 and 8, 0x65
  // and 0x41 are slices of types 5 and 1, and 9 is the delimiter that has to go. In H.265, 0x46 is
  // type 35 and 0x26 is type 19.
  const Case cases[] = {
      {"delimiter and three-byte parameter sets", false,
       {0, 0, 0, 1, 9, 0xF0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 7, 7},
       {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 7, 7}},
      {"delimiter before a P slice", false, {0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x41, 5}, {0, 0, 0, 1, 0x41, 5}},
      {"already clean", false, {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 9},
       {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 9}},
      {"no slice", false, {0, 0, 1, 0x67, 1}, {0, 0, 1, 0x67, 1}},
      {"H.265 delimiter", true, {0, 0, 1, 0x46, 1, 0x50, 0, 0, 1, 0x26, 1, 8}, {0, 0, 0, 1, 0x26, 1, 8}},
  };
  for (const auto& c : cases) {
    // The function works in place, so the table's input is copied first.
    Bytes b = c.in;
    clean_access_unit_start(b, c.hevc);
    EXPECT_EQ(b, c.out) << c.name;
  }
  // Parameter sets longer than 246 bytes leave the unit as it is.
  Bytes big = {0, 0, 1, 9, 0xF0, 0, 0, 1, 0x67};
  // With its start code and type byte the set comes to 255 bytes, and the filling of 0x11 cannot
  // form a start code.
  big.insert(big.end(), 250, 0x11);
  big.insert(big.end(), {0, 0, 1, 0x65, 1});
  Bytes copy = big;
  clean_access_unit_start(copy, false);
  EXPECT_EQ(copy, big);
}

TEST(AccessUnits, KindsParameterSetsAndTypes) {
  // The first bytes 0x40, 0x42, 0x44 and 0x26 shift down to types 32, 33, 34 and 19; type 19 makes
  // the picture whole.
  const Bytes idr = {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1};
  EXPECT_TRUE(access_unit_kind(idr, true).whole);
  EXPECT_TRUE(access_unit_kind(idr, true).all_parameter_sets);
  EXPECT_EQ(nal_types_text(idr, true), "[32, 33, 34, 19]");
  const Bytes sets_only = {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2};
  EXPECT_FALSE(access_unit_kind(sets_only, false).whole);
  EXPECT_TRUE(access_unit_kind(sets_only, false).all_parameter_sets);
  // A whole H.265 picture with only its PPS gets the kept sets in front and loses its own PPS.
  const Bytes kept = extract_parameter_sets(idr, true);
  const Bytes partial = {0, 0, 1, 0x44, 9, 0, 0, 1, 0x26, 5};
  const Bytes fixed = with_parameter_sets_in_front(partial, kept, true);
  EXPECT_EQ(nal_types_text(fixed, true), "[32, 33, 34, 19]");
  // The six bytes are the slice's two plus a four-byte start code, which replaces its three-byte
  // one.
  EXPECT_EQ(fixed.size(), kept.size() + 6);
  // Empty NAL units are passed over.
  EXPECT_EQ(nal_types_text(Bytes{0, 0, 1, 0, 0, 1, 0x65}, false), "[5]");
}

TEST(EncoderSettings, NumbersQualityAndWait) {
  EXPECT_EQ(parse_u32("+42"), 42u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  // Covers a sign without digits, one more than 32 bits can hold, and stray characters at either
  // end.
  for (const char* bad : {"", "+", "-1", "4294967296", "1a", " 1"}) EXPECT_EQ(parse_u32(bad), std::nullopt) << bad;
  // Too large a number is capped at 100, while one that does not parse gives the same 70 as no
  // setting.
  EXPECT_EQ(encoder_quality(std::string("250")), 100u);
  EXPECT_EQ(encoder_quality(std::string("-5")), 70u);
  EXPECT_EQ(encoder_quality(std::nullopt), 70u);
  // About half the 33.3 ms between pictures at 30 a second.
  EXPECT_EQ(output_wait(std::nullopt, 30), std::chrono::nanoseconds(16'666'000));
  EXPECT_EQ(output_wait(std::string("off"), 30), std::nullopt);
  EXPECT_EQ(ceiling_qp_for(2'500'000), 33u);
  EXPECT_EQ(floor_qp_for(2'500'000), 29u);
  ::testing::internal::CaptureStderr();
  auto items = parse_try_list(std::string("Nope=1,GOP,MaxQP=40,,bool:LowLatency=1"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Each refused entry is named in order; the empty one between two commas passes without a
  // message.
  EXPECT_EQ(err, "nothing to try in Nope=1\nnothing to try in GOP\nnothing to try in bool:LowLatency=1\n");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "MaxQP");
}

TEST(Downscaling, ScaledSizes) {
  EXPECT_EQ(scaled_size(0, 1920, 1080), std::make_pair(1920u, 1080u));
  // Level 1 is two thirds of each side and level 2 is half.
  EXPECT_EQ(scaled_size(1, 1920, 1080), std::make_pair(1280u, 720u));
  EXPECT_EQ(scaled_size(2, 1920, 1080), std::make_pair(960u, 540u));
  EXPECT_EQ(scaled_size(4, 5, 5), std::make_pair(2u, 2u));
}

TEST(Downscaling, StepsDownUnderStrainAndBackUpWhenTheLineAllows) {
  using Clock = Downscaler::Clock;
  Downscaler d;
  d.allowed = true;
  auto t = Clock::now();
  d.window_start = t;
  const uint64_t target = 500'000;
  // One window a second: 15 pictures, half held back at ceiling 51.
  auto strained_second = [&] {
    // The eight pictures let through make 16,000 bytes, or 128 kbit against a target of 500 kbit,
    // so the strain shows in the pictures held back and not in the rate.
    for (int i = 0; i < 15; ++i) d.note(i % 2 == 0, true, i % 2 == 0 ? 2000 : 0, target, t);
    t += std::chrono::seconds(1);
    d.note(true, false, 0, target, t);  // closes the window
  };
  for (int s = 0; s < 12 && d.level == 0; ++s) strained_second();
  EXPECT_EQ(d.level, 1u);
  // The level remembers the target at which it was entered.
  EXPECT_EQ(d.entry_bitrate[1], target);
  // Then small output well inside the target: after 20 windows and the relief needed, back up.
  for (int s = 0; s < 40 && d.level == 1; ++s) {
    // 15 pictures of 500 bytes are 60 kbit a second, far below the target.
    for (int i = 0; i < 15; ++i) d.note(true, false, 500, target, t);
    t += std::chrono::seconds(1);
    d.note(true, false, 0, target, t);
  }
  EXPECT_EQ(d.level, 0u);
  // Not allowed: never changes.
  Downscaler off;
  // allowed is left at its default here, and even with every picture held back the level must stay
  // at 0.
  off.window_start = t;
  for (int s = 0; s < 20; ++s) {
    for (int i = 0; i < 15; ++i) off.note(false, true, 0, target, t);
    t += std::chrono::seconds(1);
    off.note(false, true, 0, target, t);
  }
  EXPECT_EQ(off.level, 0u);
}

}  // namespace
}  // namespace zorv_win_encoder
