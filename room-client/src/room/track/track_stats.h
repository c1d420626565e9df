#pragma once
// Statistics of one track's stream, read from its RTP sender or receiver: the library's report
// records of that stream and of the objects it refers to (codec, transport, candidate pair, ...).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "room/options/room_error.h"
#include "room/track/track.h"

namespace livekit::room::track {

struct StatsRecord {
  std::string type;        // "inbound-rtp", "outbound-rtp", "codec", ...
  std::string id;
  nlohmann::json members;  // the record under the standard's member names
};

// The records of the report's known types, in the report's order. A report that is not JSON
// is an error for this read.
std::expected<std::vector<StatsRecord>, RoomError> parse_stats_report(std::string_view json);

boost::asio::awaitable<std::expected<std::vector<StatsRecord>, RoomError>> get_stats(const RemoteTrack& track);
boost::asio::awaitable<std::expected<std::vector<StatsRecord>, RoomError>> get_stats(const LocalTrack& track);

}  // namespace livekit::room::track
