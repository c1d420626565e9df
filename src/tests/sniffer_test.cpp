/*
 * Checks how a media type is chosen, from leading bytes or from a path's extension, and how the
 * asset resolver turns a requested path into an entry. The plain tests feed literal tables to free
 * functions. The fixture builds a resolver over an in-memory table, with a lookup that records the
 * keys it is asked for and a policy callback that echoes its key, so a test can see both the order
 * of the fallbacks and which entry won.
 */
#include "media/sniffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "media/asset_resolver.h"

namespace zorv_lib::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Copies by the view's length, so zero bytes inside a view survive into the vector.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Sniffer, TypesOfTheWebApplicationsFiles) {
  struct Case {
    std::string_view start;
    std::optional<std::string_view> type;
  };
  // Signatures that begin with a zero byte carry an explicit length: built from a plain literal,
  // the view would end at the first NUL and the case would test empty input. An empty optional
  // means the bytes match no signature, as with scripts, styles and JSON.
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"wOFF....", "application/font-woff"},
      {"wOF2....", "application/font-woff"},
      {std::string_view("\0\1\0\0\0\x10", 6), "application/font-sfnt"},
      {std::string_view("\0asm\1\0\0\0", 8), "application/wasm"},
      {std::string_view("\0\0\1\0\1\0", 6), "image/vnd.microsoft.icon"},
      {"<!DOCTYPE html><html>", "text/html"},
      {"  <html lang=en>", "text/html"},
      {"<?xml version=\"1.0\"?>", "text/xml"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"%PDF-1.7", "application/pdf"},
      {"PK\x03\x04", "application/zip"},
      {"console.log(1)", {}},
      {"body { color: red }", {}},
      {"{\"a\": 1}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_media_type(bytes(c.start)), c.type) << c.start;
}

TEST(Sniffer, ExtensionTable) {
  // The last rows pin the fallback: an unlisted extension such as .map, a path without one and an
  // empty path come out as text/html.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.bin", "application/octet-stream"}, {"a.css", "text/css"},     {"a.less", "text/css"},
      {"a.sass", "text/css"},                {"a.styl", "text/css"},    {"a.csv", "text/csv"},
      {"a.html", "text/html"},               {"a.ico", "image/vnd.microsoft.icon"}, {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"},          {"a.json", "application/json"}, {"a.jsonld", "application/ld+json"},
      {"a.mp4", "video/mp4"},                {"a.rtf", "application/rtf"}, {"a.svg", "image/svg+xml"},
      {"a.txt", "text/plain"},               {"a.map", "text/html"},    {"room/abc", "text/html"},
      {"", "text/html"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(media_type_by_extension(path), type) << path;
}

class Resolver : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this starts empty. It and table_ are
  // declared before resolver_ because members are initialised in that order and the lookup uses
  // both.
  std::vector<std::string> asked_;
  // The transparent comparator lets find() take the lookup's string_view without building a string
  // first.
  std::map<std::string, Bytes, std::less<>> table_ = {
      {"/index.html", bytes("<!doctype html>")},
      {"/assets/app.js", bytes("export {}")},
      {"/logo.svg", bytes("<?xml version=\"1.0\"?><svg/>")},
      {"/docs/index.html", bytes("<!doctype html>docs")},
      {"/a b/c.css", bytes("p{}")},
      {"/notes.txt", bytes("<?xml not really")},
      {"/assets/big.js", bytes(std::string(70 * 1024, 'x'))},
      {"/big.html", bytes("<!doctype html>" + std::string(70 * 1024, 'x'))},
  };
  AssetResolver resolver_ = make_asset_resolver(
      [this](std::string_view key) -> std::optional<Bytes> {
        asked_.emplace_back(key);
        auto it = table_.find(key);
        // A miss is what sends the resolver on to its next candidate key.
        if (it == table_.end()) return std::nullopt;
        return it->second;
      },
      [](std::string_view key, Bytes&) { return std::string("csp ") + std::string(key); });
};

TEST_F(Resolver, FallbacksInOrder) {
  auto asset = resolver_("/room/abc");
  ASSERT_TRUE(asset);
  // The first three keys miss and the fourth is in the table. The policy below names /index.html,
  // so it is made for the entry found, not for the path requested.
  EXPECT_EQ(asked_, (std::vector<std::string>{"/room/abc", "/room/abc.html", "/room/abc/index.html", "/index.html"}));
  EXPECT_EQ(asset->content_type, "text/html");
  EXPECT_EQ(asset->csp, "csp /index.html");
}

TEST_F(Resolver, KeysAndTypes) {
  // The body tells the two index pages apart: the one under /docs must win over the root fallback.
  EXPECT_EQ(*resolver_("/docs/")->bytes, bytes("<!doctype html>docs"));
  EXPECT_EQ(resolver_("/assets/./app.js")->content_type, "text/javascript");
  // The policy callback returns a string for whatever key it gets, so nothing here means a script
  // is given no policy.
  EXPECT_EQ(resolver_("/assets//app.js")->csp, std::nullopt);
  EXPECT_EQ(resolver_("/a%20b/c.css")->content_type, "text/css");
  EXPECT_EQ(resolver_("/logo.svg")->content_type, "image/svg+xml") << "SVG skips the sniffer";
  // The leading <?xml outranks the .txt extension, which alone would give text/plain.
  EXPECT_EQ(resolver_("/notes.txt")->content_type, "text/xml");
}

// A large entry is held once, as the file its answers are sent from; a page stays in memory,
// where its policy may fill nonces in.
TEST_F(Resolver, LargeEntriesAreHeldOnlyAsTheirFile) {
  auto script = resolver_("/assets/big.js");
  ASSERT_TRUE(script && script->file);
  EXPECT_EQ(script->bytes, nullptr);
  std::string text(script->file->size(), '\0');
  // pread reads from an explicit offset and leaves the descriptor's own position alone, so other
  // readers of the same file are not disturbed.
  ASSERT_EQ(::pread(script->file->fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(text, std::string(70 * 1024, 'x'));
  EXPECT_EQ(resolver_("/assets/big.js")->file, script->file) << "decompressed once";

  auto page = resolver_("/big.html");
  ASSERT_TRUE(page && page->bytes);
  EXPECT_EQ(page->file, nullptr);
  // 71,680 filler bytes plus the 15 of <!doctype html>, 71,695 in total: the page is held whole.
  EXPECT_EQ(page->bytes->size(), 70 * 1024 + 15);
}

TEST(AssetKey, Components) {
  EXPECT_EQ(asset_key("index.html"), "/index.html");
  // A backslash separates like a slash, and empty and "." components are dropped. The next case
  // shows that ".." is kept as an ordinary component and climbs nowhere.
  EXPECT_EQ(asset_key("a\\b//./c"), "/a/b/c");
  EXPECT_EQ(asset_key("../x"), "/../x");
  // %41 becomes A, %zz is no hex pair and stays as written, and e2 82 ac decodes to the euro sign.
  // A lone ff is not valid UTF-8, so it becomes U+FFFD, written EF BF BD.
  EXPECT_EQ(percent_decode_lossy("%41%zz%e2%82%ac%ff"), "A%zz\xE2\x82\xAC\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zorv_lib::media
