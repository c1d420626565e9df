/*
 * Packs text with deflate_raw and feeds it back through RawInflater in pieces, then checks how
 * feed reports corrupt input and output past a limit. One inflater carries its state from feed to
 * feed and appends to the caller's vector. The last test checks the form of stream ids.
 */
#include "data_stream/deflate_raw.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>

#include "data_stream/stream_uuid.h"

namespace livekit::data_stream {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DeflateRaw, RoundTripsInPiecesWithoutFraming) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  auto packed = deflate_raw(bytes(text));
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), text.size());
  // No zlib header: 0x78 would begin a zlib-framed stream at this level.
  EXPECT_NE((*packed)[0], 0x78);

  RawInflater inflater;
  std::vector<std::uint8_t> out;
  // The last piece may be shorter: `n` is capped at what remains, so the span never reads past
  // `packed`.
  for (std::size_t pos = 0; pos < packed->size(); pos += 1000) {
    auto n = std::min<std::size_t>(1000, packed->size() - pos);
    ASSERT_EQ(inflater.feed({packed->data() + pos, n}, out, SIZE_MAX), RawInflater::Result::Ok);
  }
  EXPECT_TRUE(inflater.finished());
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
}

TEST(DeflateRaw, CorruptInputAndExpansionPastTheLimitFail) {
  RawInflater corrupt;
  std::vector<std::uint8_t> out;
  EXPECT_EQ(corrupt.feed(bytes("\xff\xff\xff\xff garbage"), out, SIZE_MAX), RawInflater::Result::Corrupt);

  // A mebibyte of zeros packs very small, so it is the output limit of 4096 that stops the feed.
  auto bomb = deflate_raw(std::vector<std::uint8_t>(1 << 20, 0));
  ASSERT_TRUE(bomb);
  RawInflater limited;
  out.clear();
  EXPECT_EQ(limited.feed(*bomb, out, 4096), RawInflater::Result::TooLarge);
  EXPECT_LE(out.size(), 4096u);
}

TEST(StreamUuid, VersionFourInLowerCaseGroups) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = new_stream_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, new_stream_id());
}

}  // namespace
}  // namespace livekit::data_stream
