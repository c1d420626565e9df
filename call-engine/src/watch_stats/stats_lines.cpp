/*
 * Turns cumulative stream statistics into one text line per stream, showing mostly what changed
 * since the line before. Each line maker opens a Growth on the stream's members and its
 * PreviousStats, reads the counters through it, and formats the differences as totals, rates or
 * averages. When the Growth goes out of scope it stores the values just read, so the caller must
 * pass the same PreviousStats for the same stream each time. Sizes, names and a few totals are
 * printed as they stand.
 */
#include "watch_stats/stats_lines.h"

#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "session/stats_members.h"

namespace zorv_call::watch_stats {

namespace {

using stats::count;
using stats::number;
using stats::text;

// Reads a stream's record against its previous one; the values read become the new record.
class Growth {
 public:
  // Both arguments are held by reference and must outlive this object.
  Growth(const nlohmann::json& now, PreviousStats& previous) : now_(now), previous_(previous) {}
  // The new values replace the old maps as a whole, and only here. Until then a name read twice
  // gives the same growth both times; a name that a line does not read is forgotten and would
  // count from 0 the next time.
  ~Growth() {
    previous_.counts = std::move(counts_);
    previous_.seconds = std::move(seconds_);
    previous_.signed_counts = std::move(signed_);
  }
  // A counter's growth; one that went back (a new stream behind the same key) grew by 0.
  uint64_t count_of(const char* name) {
    // After 100, a value of 130 gives 30. After 130, a value of 5 gives 0, and 5 becomes the base
    // for the next line.
    const uint64_t value = count(now_, name);
    counts_[name] = value;
    const uint64_t before = previous_.counts[name];
    return value > before ? value - before : 0;
  }
  double seconds_of(const char* name) {
    const double value = number(now_, name);
    seconds_[name] = value;
    // A name without an earlier value is compared with 0, so a stream's first line shows its whole
    // total.
    return value - previous_.seconds[name];
  }
  // Signed because the packetsLost of WebRTC can fall when late or duplicate packets arrive: 7
  // after 10 gives -3, where count_of would give 0.
  int64_t signed_of(const char* name) {
    const int64_t value = stats::signed_count(now_, name);
    signed_[name] = value;
    return value - previous_.signed_counts[name];
  }

 private:
  const nlohmann::json& now_;
  PreviousStats& previous_;
  std::map<std::string, uint64_t> counts_;
  std::map<std::string, double> seconds_;
  std::map<std::string, int64_t> signed_;
};

// A per-event average, only when the divisor grew.
double per(double amount, uint64_t divisor, double scale) {
  // The scale sets the unit: 0.6 s over 30 packets at 1000 is 20 ms, and 2400 of 240000 samples at
  // 100 is 1 percent. A divisor of 0 gives 0.0 instead of infinity or NaN.
  return divisor > 0 ? amount * scale / static_cast<double>(divisor) : 0.0;
}

uint64_t kbps_target(double bits) {
  // Written as a negation so that NaN ends here as well; neither NaN nor a negative number may
  // reach the cast below.
  if (!(bits > 0)) return 0;
  const double kbps = bits / 1000.0;
  // The literal rounds to 2^64 as a double, the first value that does not fit. Casting it would be
  // undefined, so it becomes the maximum; 2500900 bits give 2500.
  return kbps >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(kbps);
}

// The library writes the reason in lower case; the line names it as the enumeration does.
std::string reason_word(std::string reason) {
  if (reason.empty()) return "None";
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
  return reason;
}

// Lists the reasons whose time grew, in the map's alphabetical order. With cpu going from 1.5 to
// 2.0 and bandwidth staying at 3.0 the result is "cpu=0.50s"; a reason not seen before counts from
// 0, and "none" is left out.
std::string grown_limitations(const std::map<std::string, double>& now, const std::map<std::string, double>& before) {
  std::string out;
  for (const auto& [reason, seconds] : now) {
    if (reason == "none") continue;
    auto it = before.find(reason);
    const double grew = seconds - (it == before.end() ? 0.0 : it->second);
    if (!(grew > 0)) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={:.2f}s", reason, grew);
  }
  return out;
}

}  // namespace

std::string codec_mime_type(const std::vector<StatsRecord>& records, const std::string& codec_id) {
  for (const auto& r : records)
    if (r.type == "codec" && r.id == codec_id) return text(r.members, "mimeType");
  return {};
}

int64_t available_kbps(const std::vector<StatsRecord>& records) {
  for (const auto& r : records) {
    // The first nominated pair settles the answer; later ones are not looked at.
    if (r.type != "candidate-pair" || !stats::flag(r.members, "nominated")) continue;
    const double kbps = number(r.members, "availableOutgoingBitrate") / 1000.0;
    // NaN and values beyond the range of int64_t are dealt with before the cast, which would be
    // undefined for them. The upper literal rounds to 2^63, so >= is needed there.
    if (std::isnan(kbps)) return 0;
    if (kbps >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (kbps <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(kbps);
  }
  return -1;
}

std::string out_key(const std::string& sid, const StatsRecord& layer) {
  const std::string rid = text(layer.members, "rid");
  // A layer with rid "h" of track "TR_1" gets "out:TR_1:h". The prefix keeps it apart from the
  // keys of in_key in the same map.
  return "out:" + sid + ":" + (rid.empty() ? std::to_string(count(layer.members, "ssrc")) : rid);
}

std::string out_line(const std::string& room, const StatsRecord& layer, const std::vector<StatsRecord>& records,
                     int64_t available, PreviousStats& previous) {
  const auto& m = layer.members;
  const auto limited = stats::seconds_map(m, "qualityLimitationDurations");
  // The comparison has to come before previous.limited is overwritten. Growth does not touch that
  // map, so this function keeps it up to date itself.
  const std::string grown = grown_limitations(limited, previous.limited);
  previous.limited = limited;
  Growth g(m, previous);
  const uint64_t frames = g.count_of("framesSent");
  const uint64_t bytes = g.count_of("bytesSent");
  const uint64_t keys = g.count_of("keyFramesEncoded");
  const uint64_t nack = g.count_of("nackCount");
  const uint64_t pli = g.count_of("pliCount");
  const uint64_t fir = g.count_of("firCount");
  const double send_delay = g.seconds_of("totalPacketSendDelay");
  const uint64_t packets = g.count_of("packetsSent");
  const uint64_t rtx = g.count_of("retransmittedPacketsSent");
  // The frames and kbps fields are plain growth and read as rates only when the lines are one
  // second apart: 250000 bytes give 2000 kbps.
  return fmt::format(
      "{} out {}x{} {} fps={} kbps={} target={} available={} keys={} nack={} pli={} fir={} rtx={} send_delay_ms={:.1f} "
      "limited={} [{}]",
      room, count(m, "frameWidth"), count(m, "frameHeight"), codec_mime_type(records, text(m, "codecId")), frames,
      bytes * 8 / 1000, kbps_target(number(m, "targetBitrate")), available, keys, nack, pli, fir, rtx,
      per(send_delay, packets, 1000.0), reason_word(text(m, "qualityLimitationReason")), grown);
}

std::string in_line(const std::string& room, const std::string& identity, const StatsRecord& stream,
                    const std::vector<StatsRecord>& records, PreviousStats& previous) {
  const auto& m = stream.members;
  Growth g(m, previous);
  const uint64_t decoded = g.count_of("framesDecoded");
  const uint64_t bytes = g.count_of("bytesReceived");
  const uint64_t keys = g.count_of("keyFramesDecoded");
  const uint64_t nack = g.count_of("nackCount");
  const uint64_t dropped = g.count_of("framesDropped");
  const uint64_t freezes = g.count_of("freezeCount");
  const double freeze = g.seconds_of("totalFreezesDuration");
  const double buffer = g.seconds_of("jitterBufferDelay");
  const uint64_t emitted = g.count_of("jitterBufferEmittedCount");
  const uint64_t rtx = g.count_of("retransmittedPacketsReceived");
  const double decode = g.seconds_of("totalDecodeTime");
  const double processing = g.seconds_of("totalProcessingDelay");
  const double target = g.seconds_of("jitterBufferTargetDelay");
  const uint64_t qp = g.count_of("qpSum");
  // The buffer and target delays are averaged over the frames emitted, while decode time,
  // processing time and qp are averaged over those decoded: 1.5 s more buffer delay for 30 frames
  // is 50 ms. freeze_ms is the whole growth, and lost is the running total, unlike in voice_line.
  return fmt::format(
      "{} in {} {}x{} {} {} decoded={} dropped={} kbps={} keys={} nack={} freezes={} freeze_ms={:.0f} buffer_ms={:.0f} "
      "lost={} rtx={} rtx_ssrc={} decode_ms={:.1f} processing_ms={:.1f} target_ms={:.0f} qp={:.1f}",
      room, identity, count(m, "frameWidth"), count(m, "frameHeight"), codec_mime_type(records, text(m, "codecId")),
      text(m, "decoderImplementation"), decoded, dropped, bytes * 8 / 1000, keys, nack, freezes, freeze * 1000.0,
      per(buffer, emitted, 1000.0), stats::signed_count(m, "packetsLost"), rtx, count(m, "rtxSsrc"),
      per(decode, decoded, 1000.0), per(processing, decoded, 1000.0), per(target, emitted, 1000.0),
      per(static_cast<double>(qp), decoded, 1.0));
}

std::string voice_line(const std::string& room, const std::string& identity, const StatsRecord& stream,
                       const std::vector<StatsRecord>& records, PreviousStats& previous) {
  const auto& m = stream.members;
  Growth g(m, previous);
  const uint64_t bytes = g.count_of("bytesReceived");
  const uint64_t samples = g.count_of("totalSamplesReceived");
  const uint64_t concealed = g.count_of("concealedSamples");
  const uint64_t events = g.count_of("concealmentEvents");
  const uint64_t slower = g.count_of("insertedSamplesForDeceleration");
  const uint64_t faster = g.count_of("removedSamplesForAcceleration");
  const double buffer = g.seconds_of("jitterBufferDelay");
  const uint64_t emitted = g.count_of("jitterBufferEmittedCount");
  const uint64_t packets = g.count_of("packetsReceived");
  const int64_t lost = g.signed_of("packetsLost");
  const uint64_t fec = g.count_of("fecPacketsReceived");
  // The divisor 5000 holds five seconds as well as the factor 1000: 20000 bytes are 160000 bits,
  // or 32 kbps. It has to change together with the time between voice lines.
  return fmt::format(
      "{} voice {} {} kbps={} level={:.3f} concealed={:.1f}% events={} slower={:.1f}% faster={:.1f}% buffer_ms={:.0f} "
      "lost={} of {} fec={}",
      room, identity, codec_mime_type(records, text(m, "codecId")), bytes * 8 / 5000, number(m, "audioLevel"),
      per(static_cast<double>(concealed), samples, 100.0), events, per(static_cast<double>(slower), samples, 100.0),
      per(static_cast<double>(faster), samples, 100.0), per(buffer, emitted, 1000.0), lost, packets, fec);
}

}  // namespace zorv_call::watch_stats
