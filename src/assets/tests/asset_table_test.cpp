// Lookups over hand-built tables: an entry whose data is damaged, keys that are not there.
#include <gtest/gtest.h>

#include "assets/table.h"

namespace zorv_lib::assets::detail {
namespace {

// A brotli stream of the two bytes "ok" and the same stream with its last byte cut off.
constexpr std::uint8_t kOk[] = {0x8f, 0x00, 0x80, 0x6f, 0x6b, 0x03};
constexpr std::uint8_t kCut[] = {0x8f, 0x00, 0x80, 0x6f, 0x6b};
// With one bucket, zero displacements and one entry, every key lands in slot 0. The tests
// therefore do not depend on the hash values.
constexpr Displacement kOneBucket[] = {{0, 0}};

TEST(AssetTable, FindsItsOneEntryAndNoOtherKey) {
  const AssetEntry entries[] = {{"/a.txt", 6, kOk, sizeof kOk}};
  const AssetTable table{1, entries, kOneBucket, {}, {}};
  const auto got = table_get(table, "/a.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->begin(), got->end()), "ok");
  using namespace std::literals;
  // Each of these reaches the entry's slot and must be turned away by the key comparison. The sv
  // suffix keeps the final zero byte, so the last key is 7 characters long and differs from the
  // stored 6.
  for (const std::string_view other : {""sv, "/"sv, "/a.tx"sv, "/a.txt/"sv, "a.txt"sv, "/A.TXT"sv, "/a.txt\0"sv}) {
    EXPECT_FALSE(table_get(table, other).has_value()) << other;
  }
}

TEST(AssetTable, DamagedEntryYieldsNothing) {
  const AssetEntry entries[] = {{"/a.txt", 6, kCut, sizeof kCut}};
  const AssetTable table{1, entries, kOneBucket, {}, {}};
  // The entry is still found, which shows that the missing result below comes from the
  // decompression and not from the lookup.
  EXPECT_NE(table_find(table, "/a.txt"), nullptr);
  EXPECT_FALSE(table_get(table, "/a.txt").has_value());
}

TEST(AssetTable, EmptyTableHasNothing) {
  // Without entries and buckets there is nothing to take a modulo by, so the lookup has to stop
  // before hashing.
  const AssetTable table{1, {}, {}, {}, {}};
  EXPECT_FALSE(table_get(table, "/index.html").has_value());
}

TEST(AssetTable, PageHashesFollowTheGlobalOnes) {
  constexpr std::string_view global[] = {"'sha256-g'"};
  constexpr std::string_view index[] = {"'sha256-1'", "'sha256-2'"};
  const PageHashes pages[] = {{"/index.html", index}, {"/call.html", {}}};
  const AssetTable table{1, {}, {}, global, pages};
  using List = std::vector<std::string_view>;
  EXPECT_EQ(table_csp_hashes(table, "/index.html"), (List{"'sha256-1'", "'sha256-2'"}));
  EXPECT_EQ(table_csp_hashes(table, "/call.html"), List{});
  // A page that is not in the table looks the same as one with no scripts.
  EXPECT_EQ(table_csp_hashes(table, "/other.html"), List{});
  EXPECT_EQ(table_csp_style_hashes(table, "/index.html"), List{"'sha256-g'"});
}

}  // namespace
}  // namespace zorv_lib::assets::detail
