#pragma once
// Statistics reports written as the library writes them (JSON records with their standard member
// names), for tests that read saved reports.
#include <string>
#include <vector>

#include "room/track/track_stats.h"

namespace zorv_call::stats_test {

using livekit::room::track::StatsRecord;

// The records of a report given as a JSON array of records.
inline std::vector<StatsRecord> report(const std::string& json) {
  auto parsed = livekit::room::track::parse_stats_report(json);
  return parsed ? *parsed : std::vector<StatsRecord>{};
}

}  // namespace zorv_call::stats_test
