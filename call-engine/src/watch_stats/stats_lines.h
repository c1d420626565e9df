#pragma once
// The statistics watcher's lines: what one stream did since its previous line, from the growth
// of WebRTC's cumulative counters. Each maker reads the stream's record against the record kept
// from the previous line and then keeps the values just read. Pure; any thread.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "room/track/track_stats.h"

namespace zorv_call::watch_stats {

using livekit::room::track::StatsRecord;

// The values a stream's previous line read; all 0 (and no durations) before its first line.
struct PreviousStats {
  std::map<std::string, uint64_t> counts;
  std::map<std::string, double> seconds;
  std::map<std::string, int64_t> signed_counts;
  std::map<std::string, double> limited;  // qualityLimitationDurations, per reason
};

// The mimeType of the codec record with that id; empty when there is none.
std::string codec_mime_type(const std::vector<StatsRecord>& records, const std::string& codec_id);

// The first nominated candidate pair's availableOutgoingBitrate in kbit/s; -1 without one.
int64_t available_kbps(const std::vector<StatsRecord>& records);

// The record of a sent layer: the track's sid and the layer (its rid, or its SSRC without one),
// so that the layers of a simulcast track are each compared with themselves.
std::string out_key(const std::string& sid, const StatsRecord& layer);
inline std::string in_key(const std::string& sid) { return "in:" + sid; }

// One second of a sent layer (outbound-rtp).
std::string out_line(const std::string& room, const StatsRecord& layer, const std::vector<StatsRecord>& records,
                     int64_t available, PreviousStats& previous);
// One second of a received video (inbound-rtp).
std::string in_line(const std::string& room, const std::string& identity, const StatsRecord& stream,
                    const std::vector<StatsRecord>& records, PreviousStats& previous);
// Five seconds of a received voice (inbound-rtp of kind audio).
std::string voice_line(const std::string& room, const std::string& identity, const StatsRecord& stream,
                       const std::vector<StatsRecord>& records, PreviousStats& previous);

}  // namespace zorv_call::watch_stats
