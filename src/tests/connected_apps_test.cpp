/*
 * Checks that connected-app records are parsed from JSON text as a complete list or not at all,
 * and that reading from a place with no file gives an empty list instead of an error.
 */
#include "lib/connected_apps.h"

#include <gtest/gtest.h>

namespace zorv_lib {
namespace {

TEST(ConnectedApps, RecordsAsObjectsOrLists) {
  // The list form goes by position, in the key order of the object above it: the seventh value, 6,
  // is lastUsed. A null there becomes an empty optional.
  auto apps = parse_connected_apps(R"([
    {"id": "a", "name": "Deck", "icon": null, "program": "/usr/bin/deck", "scopes": ["voice.read"],
     "created": 1700000000000, "lastUsed": null, "tokenHash": "h1"},
    ["b", "Bot", "data:image/png;base64,AA", null, [], 5, 6, "h2"]
  ])");
  ASSERT_TRUE(apps) << apps.error();
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].program, "/usr/bin/deck");
  EXPECT_EQ((*apps)[0].last_used, std::nullopt);
  EXPECT_EQ((*apps)[1].icon, "data:image/png;base64,AA");
  EXPECT_EQ((*apps)[1].last_used, 6u);
}

// Each text breaks one rule, and one bad record rejects the whole input. The error is the same
// fixed text whatever the cause, so it does not tell which rule failed.
TEST(ConnectedApps, AnyBadRecordEmptiesTheWholeList) {
  const char* bad[] = {
      R"([{"id": "a", "id": "b", "name": "n", "scopes": [], "created": 1, "tokenHash": "h"}])",  // repeated key
      R"([{"name": "n", "scopes": [], "created": 1, "tokenHash": "h"}])",                         // missing id
      R"([{"id": 1, "name": "n", "scopes": [], "created": 1, "tokenHash": "h"}])",                // wrong type
      R"([{"id": "a", "name": "n", "scopes": [1], "created": 1, "tokenHash": "h"}])",
      R"([{"id": "a", "name": "n", "scopes": [], "created": -1, "tokenHash": "h"}])",
      R"([["a", "n", null, null, [], 1, null]])",                                                 // seven values
      R"([] [])",                                                                                 // text after
      R"({})",
      "",
  };
  for (const char* text : bad) {
    auto apps = parse_connected_apps(text);
    ASSERT_FALSE(apps) << text;
    EXPECT_EQ(apps.error(), "struct ConnectedApp");
  }
}

TEST(ConnectedApps, MissingFileOrFolderIsAnEmptyList) {
  EXPECT_TRUE(read_connected_apps("/nonexistent/zorv").empty());
  // An empty path is treated like a missing folder.
  EXPECT_TRUE(read_connected_apps("").empty());
}

}  // namespace
}  // namespace zorv_lib
