// What the share commands make of their arguments, and how share sources are listed and read.
#include <gtest/gtest.h>

#include "calls/share_arguments.h"
#include "calls/share_sources.h"

namespace zorv_lib::calls {
namespace {

using livekit::room::VideoCodec;
using Kind = zorv_call::session::ShareTarget::Kind;

ShareArguments with_source(std::optional<std::string> kind, std::optional<std::string> id) {
  ShareArguments a;
  a.codec = "vp8";
  a.source_kind = std::move(kind);
  a.source_id = std::move(id);
  return a;
}

// Kinds are matched by exact case, and the id must be a whole unsigned 64-bit decimal:
// 18446744073709551615 is the largest that fits, and one more overflows, so nothing is chosen. A
// missing half of the pair has the same result as a bad one.
TEST(ShareArguments, AKindAndAReadableIdNameTheTargetAndAnythingElseIsNothingChosen) {
  struct Case {
    std::optional<std::string> kind, id;
    Kind target;
    uint64_t id_value;
  } cases[] = {
      {"screen", "0", Kind::Screen, 0},
      {"window", "+42", Kind::Window, 42},
      {"window", "18446744073709551615", Kind::Window, 18446744073709551615ull},
      {"Screen", "1", Kind::Nothing, 0},
      {"window", "18446744073709551616", Kind::Nothing, 0},
      {"window", "-1", Kind::Nothing, 0},
      {"window", "", Kind::Nothing, 0},
      {"window", "4a", Kind::Nothing, 0},
      {"window", "1 ", Kind::Nothing, 0},
      {std::nullopt, "1", Kind::Nothing, 0},
      {"screen", std::nullopt, Kind::Nothing, 0},
  };
  for (const auto& c : cases) {
    auto s = share_settings(with_source(c.kind, c.id));
    EXPECT_EQ(s.target.kind, c.target) << c.kind.value_or("-") << " " << c.id.value_or("-");
    // Nothing chosen also gives id 0, the same number as the valid screen "0", so the kind alone
    // tells the two apart.
    EXPECT_EQ(s.target.id, c.id_value);
  }
}

// Codec names without a match of their own, "h265", "av1" and the empty text among them, fall back
// to VP8; h264_requested is set only when H264 was matched.
TEST(ShareArguments, CodecTradeOffAndSound) {
  struct Case {
    const char* codec;
    VideoCodec want;
  } codecs[] = {{"H264", VideoCodec::H264}, {"vp9", VideoCodec::VP9}, {"h265", VideoCodec::VP8},
                {"av1", VideoCodec::VP8},   {"", VideoCodec::VP8}};
  for (const auto& c : codecs) {
    ShareArguments a;
    a.codec = c.codec;
    auto s = share_settings(a);
    EXPECT_EQ(s.codec, c.want) << c.codec;
    EXPECT_EQ(s.h264_requested, c.want == VideoCodec::H264);
  }
  // The flags are negatives: "sharp" clears not_sharp and sets not_smooth, and "smooth" does the
  // reverse. A text that matches neither exactly, such as "Sharp" or "smooth " with its space,
  // sets both, just like no text at all.
  struct Trade {
    std::optional<std::string> text;
    bool not_sharp, not_smooth;
  } trades[] = {{"sharp", false, true}, {"smooth", true, false}, {"Sharp", true, true},
                {"smooth ", true, true}, {"auto", true, true},   {std::nullopt, true, true}};
  for (const auto& t : trades) {
    ShareArguments a;
    a.trade_off = t.text;
    auto s = share_settings(a);
    EXPECT_EQ(s.not_sharp, t.not_sharp) << t.text.value_or("-");
    EXPECT_EQ(s.not_smooth, t.not_smooth) << t.text.value_or("-");
  }
  ShareArguments a;
  EXPECT_FALSE(share_settings(a).sound);
  a.audio = true;
  EXPECT_TRUE(share_settings(a).sound);
}

TEST(ShareSources, UntitledScreensAreNumberedAndBlankWindowsLeftOut) {
  std::vector<ShareSource> out;
  add_share_sources(out, "screen", {{7, "", 0}, {8, " \t", 0}, {9, "Main", 0}});
  // The first title is U+3000, the ideographic space in UTF-8, so blank covers more than ASCII
  // white space. Of the six entries added, the three screens and window 101 remain, in the order
  // they were added.
  add_share_sources(out, "window", {{100, "\xE3\x80\x80", 0}, {101, " Editor ", 0}, {102, "", 0}});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].title, "1");
  EXPECT_EQ(out[0].id, "7");
  EXPECT_EQ(out[1].title, "2");
  EXPECT_EQ(out[2].title, "Main");
  EXPECT_EQ(out[3].kind, "window");
  EXPECT_EQ(out[3].id, "101");
  EXPECT_EQ(out[3].title, " Editor ");  // kept as listed
}

// One leading plus is allowed; a minus, a second plus, white space on either side, a hexadecimal
// prefix or a value past 64 bits makes the text unreadable.
TEST(ShareSources, IdsAreUnsignedDecimalNumbers) {
  EXPECT_EQ(parse_source_id("+42"), 42u);
  EXPECT_EQ(parse_source_id("0"), 0u);
  for (const char* bad : {"", "+", "-1", "1 ", " 1", "18446744073709551616", "0x10", "++1"})
    EXPECT_FALSE(parse_source_id(bad)) << bad;
}

}  // namespace
}  // namespace zorv_lib::calls
