// The table built into the program against the web build it was made from.
#include <openssl/evp.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "assets/assets.h"

namespace zorv_lib::assets {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Maps each file of the web build to the key it should have: "assets/a.js" below the root becomes
// "/assets/a.js". generic_string gives forward slashes on every platform.
std::map<std::string, fs::path> built_files() {
  std::map<std::string, fs::path> files;
  const fs::path root(ZORV_WEB_DIST);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files["/" + fs::relative(entry.path(), root).generic_string()] = entry.path();
  }
  return files;
}

// Gives the hash in the quoted form a content security policy uses, so it can be compared directly
// with the table's strings.
std::string csp_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[4 * EVP_MAX_MD_SIZE];
  // The return value leaves out the terminating zero that is also written. The 32 bytes of a
  // SHA-256 digest become 44 characters.
  const int size = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(size)) + "'";
}

TEST(EmbeddedAssets, EveryBuiltFileRoundTripsByteForByte) {
  const auto files = built_files();
  ASSERT_FALSE(files.empty());
  std::set<std::string> keys;
  asset_iter([&](std::string_view key, std::span<const std::uint8_t> compressed) {
    EXPECT_FALSE(compressed.empty()) << key;
    keys.emplace(key);
  });
  // Together with the check that each file has its key, equal counts mean the table holds no key
  // without a file.
  EXPECT_EQ(keys.size(), files.size());
  for (const auto& [key, path] : files) {
    EXPECT_TRUE(keys.contains(key)) << key;
    const auto got = asset_get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, read_file(path)) << key;
  }
}

// How many of the pages that lie wholly inside `bytes` are mapped in this process (the kernel's
// page map of this process, which says whether each page is present).
std::size_t mapped_pages_inside(std::span<const std::uint8_t> bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  // Both ends are rounded inwards, because the edge pages may also hold other data. With pages of
  // 4096, 10000 bytes from address 5000 give first 2 and end 3, so one whole page is counted.
  const std::uintptr_t first = (start + page - 1) / page, end = (start + bytes.size()) / page;
  const int map = ::open("/proc/self/pagemap", O_RDONLY);
  std::size_t mapped = 0;
  for (std::uintptr_t p = first; map >= 0 && p < end; ++p) {
    std::uint64_t entry = 0;
    // The page map holds one 64-bit entry per virtual page, found by page number, and its top bit
    // says whether the page is present. If the map cannot be opened the count stays 0, which the
    // test below notices by first expecting more than 0.
    if (::pread(map, &entry, sizeof entry, static_cast<off_t>(p * sizeof entry)) == sizeof entry && (entry >> 63))
      ++mapped;
  }
  if (map >= 0) ::close(map);
  return mapped;
}

// The largest file (the crypto module) is read while the page starts and never again in most
// runs: once handed over, its compressed bytes are no longer held in memory, and a second read
// gives the same file.
TEST(EmbeddedAssets, AFileHandedOverLeavesItsCompressedBytesUnmappedAndReadsAgainTheSame) {
  std::string largest;
  std::span<const std::uint8_t> compressed;
  asset_iter([&](std::string_view key, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > compressed.size()) largest = key, compressed = bytes;
  });
  // The file must be large enough to have whole pages inside it, or the zero counts below would
  // prove nothing.
  ASSERT_GT(compressed.size(), 64u * 1024) << largest;
  const auto built = read_file(built_files().at(largest));
  unsigned sum = 0;
  for (const std::uint8_t b : compressed) sum += b;  // maps every page of it
  // Printing the sum also uses it, so the reading loop above cannot be optimised away.
  EXPECT_GT(mapped_pages_inside(compressed), 0u) << sum;

  EXPECT_EQ(asset_get(largest), built);
  EXPECT_EQ(mapped_pages_inside(compressed), 0u);
  // The second read has to bring the unmapped pages back from the file, and it must release them
  // again as the first did.
  EXPECT_EQ(asset_get(largest), built);
  EXPECT_EQ(mapped_pages_inside(compressed), 0u);
}

TEST(EmbeddedAssets, HoldsTheTopLevelFilesAndHashedAssets) {
  for (const char* key : {"/index.html", "/call.html", "/sw.js", "/version.json", "/zorv.svg", "/favicon.ico",
                          "/apple-touch-icon.png", "/icon-192.png", "/icon-512.png", "/_zorv/clear-cache"}) {
    EXPECT_TRUE(asset_get(key).has_value()) << key;
  }
  // An empty file is present with no bytes, which is not the same as a missing key.
  EXPECT_EQ(asset_get("/_zorv/clear-cache"), std::vector<std::uint8_t>{});
  const auto version = asset_get("/version.json");
  ASSERT_TRUE(version.has_value());
  // The whole content has to match, so even a line break at the end would fail.
  EXPECT_TRUE(std::regex_match(std::string(version->begin(), version->end()),
                               std::regex(R"(\{"build":"[A-Za-z0-9_-]{8}"\})")));
  const std::regex hashed(R"(/assets/.+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)");
  bool sdk_module = false;
  asset_iter([&](std::string_view key, std::span<const std::uint8_t>) {
    // Only files below "/assets/" carry a hash in their name, as in "/assets/index-AbCd1234.js";
    // the top-level ones keep fixed names.
    if (!key.starts_with("/assets/")) return;
    EXPECT_TRUE(std::regex_match(std::string(key), hashed)) << key;
    sdk_module |= std::regex_match(std::string(key), std::regex(R"(/assets/index_bg-[A-Za-z0-9_-]{8}\.wasm)"));
  });
  EXPECT_TRUE(sdk_module);
}

TEST(EmbeddedAssets, UnknownKeysYieldNothing) {
  // These are near misses of real keys. The lookup adds no slash, drops none and does not fold
  // case.
  for (const char* key : {"", "/", "index.html", "/index.html/", "/assets/", "/nothing.js", "/INDEX.HTML"}) {
    EXPECT_FALSE(asset_get(key).has_value()) << key;
  }
}

TEST(EmbeddedAssets, IndexPageHashesAreThoseOfItsFourInlineScripts) {
  const auto page = asset_get("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string html(page->begin(), page->end());
  std::vector<std::string> expected;
  // Only the bare tag is searched for, so script elements with attributes, such as those that load
  // a file, are not counted.
  for (std::size_t at = 0; (at = html.find("<script>", at)) != std::string::npos;) {
    const std::size_t begin = at + 8;
    const std::size_t end = html.find("</script>", begin);
    ASSERT_NE(end, std::string::npos);
    // The browser hashes the exact text between the tags, white space included, so nothing is
    // trimmed here.
    expected.push_back(csp_hash(std::string_view(html).substr(begin, end - begin)));
    at = end;
  }
  ASSERT_EQ(expected.size(), 4u);
  const auto index = asset_csp_hashes("/index.html");
  // Compares the order too: the table lists the hashes as the scripts stand in the page.
  EXPECT_EQ(std::vector<std::string>(index.begin(), index.end()), expected);
}

// The inline style's hash belongs to style-src, which the pages leave as it is.
TEST(EmbeddedAssets, IndexStyleHashStaysOutOfScriptSrc) {
  const auto page = asset_get("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string html(page->begin(), page->end());
  auto begin = html.find("<style>");
  ASSERT_NE(begin, std::string::npos);
  begin += 7;
  const auto style = csp_hash(std::string_view(html).substr(begin, html.find("</style>", begin) - begin));
  const auto scripts = asset_csp_hashes("/index.html");
  // The same hash must be missing from the script list and present in the style list, so mixing up
  // the two lists fails on one side or the other.
  EXPECT_EQ(std::ranges::find(scripts, style), scripts.end());
  const auto styles = asset_csp_style_hashes("/index.html");
  EXPECT_NE(std::ranges::find(styles, style), styles.end());
}

}  // namespace
}  // namespace zorv_lib::assets
