// Reading statistics reports: known record types in order, empty and broken reports.
#include <gtest/gtest.h>

#include "room/track/track_stats.h"

namespace livekit::room::track {
namespace {

// Feeds report texts to parse_stats_report and checks which records come out and in what order: an
// object keyed by id and an array are both accepted, while broken JSON or a bare number is an
// error.
TEST(TrackStatsTest, ReportsParsedOrRefused) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<std::string> types;  // empty with ok false: an error
    bool ok;
  };
  // Empty text is a valid report without records. The unknown type "future-thing" is skipped, so
  // three records in give two out and a new type does not spoil the rest.
  const std::vector<Case> cases{
      {"empty text", "", {}, true},
      {"object by id",
       R"({"A":{"id":"A","type":"outbound-rtp","bytesSent":10},"B":{"id":"B","type":"codec"},"C":{"id":"C","type":"future-thing"}})",
       {"outbound-rtp", "codec"}, true},
      {"array", R"([{"id":"x","type":"inbound-rtp","framesDecoded":3}])", {"inbound-rtp"}, true},
      {"not json", "{\"A\": ", {}, false},
      {"not records", "42", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_stats_report(c.json);
    ASSERT_EQ(r.has_value(), c.ok);
    // An error holds no records, so there is nothing more to compare.
    if (!c.ok) continue;
    std::vector<std::string> types;
    for (auto& rec : *r) types.push_back(rec.type);
    EXPECT_EQ(types, c.types);
  }
  auto r = parse_stats_report(R"({"A":{"id":"A","type":"outbound-rtp","bytesSent":10}})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].id, "A");
  // Counters are looked up by name in members; the fallback 0 would fail the check if the field
  // were lost.
  EXPECT_EQ((*r)[0].members.value("bytesSent", 0), 10);
}

}  // namespace
}  // namespace livekit::room::track
