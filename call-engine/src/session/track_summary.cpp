/*
 * Turns one WebRTC report into one summary. The kind of stream found decides the path: with
 * outbound video records the layers are ranked and summed, otherwise the first inbound video
 * record is read alone. Records refer to each other by id, so the codec, the capture source and
 * the receiver's loss reports are looked up in the same list. Identity and source come from the
 * caller and are set last.
 */
#include "session/track_summary.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include "session/stats_members.h"

namespace zorv_call::session {

namespace {

using stats::count;
using stats::flag;
using stats::number;
using stats::text;

// The pointer leads into the caller's list, so it holds only while that list lives unchanged.
const StatsRecord* find_record(const std::vector<StatsRecord>& records, const char* type, const std::string& id) {
  for (const auto& r : records)
    if (r.type == type && r.id == id) return &r;
  return nullptr;
}

// Clamps before narrowing, so a count above 4,294,967,295 stays at that limit instead of wrapping
// to a small number.
uint32_t u32(const nlohmann::json& m, const char* name) {
  return static_cast<uint32_t>(std::min<uint64_t>(count(m, name), UINT32_MAX));
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for a negative char, which a byte
  // above 0x7F can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool is_video(const StatsRecord& r, const char* type) { return r.type == type && text(r.members, "kind") == "video"; }

// Needs at least one layer, since it starts from the front one. Size, rate, codec and limitation
// come from the best layer; bytes, packets, target bitrate and feedback counts are summed over all
// of them.
VideoSendStats sent_summary(const std::vector<StatsRecord>& records, const std::vector<const StatsRecord*>& layers) {
  // The best layer: active before inactive, then the larger picture; the later one wins a tie.
  const StatsRecord* best = layers.front();
  // Tuples compare from the left, so activity outweighs size: an active 640x360 layer beats an
  // inactive 1920x1080 one.
  auto rank = [](const StatsRecord& r) {
    return std::tuple{flag(r.members, "active"), count(r.members, "frameWidth") * count(r.members, "frameHeight")};
  };
  for (const auto* layer : layers)
    if (rank(*layer) >= rank(*best)) best = layer;
  const auto& b = best->members;

  VideoSendStats s;
  s.codec = codec_name(records, text(b, "codecId"));
  s.implementation = text(b, "encoderImplementation");
  s.width = u32(b, "frameWidth");
  s.height = u32(b, "frameHeight");
  s.framerate = number(b, "framesPerSecond");
  const std::string reason = text(b, "qualityLimitationReason");
  // The reason is one of none, cpu, bandwidth and other; a layer that names none is not limited,
  // and the page gets "none" for it rather than a text outside that set.
  s.limitation = reason.empty() ? std::string("none") : lower(reason);
  // The encode time is a running total in seconds, so this is the average since the stream began:
  // 6 s over 1200 frames gives 5 ms. It stays unset before the first encoded frame, which also
  // avoids dividing by zero.
  if (const uint64_t encoded = count(b, "framesEncoded"); encoded > 0)
    s.encode_ms = number(b, "totalEncodeTime") / static_cast<double>(encoded) * 1000.0;

  auto& c = s.counters;
  double target = 0;
  std::set<std::string> layer_ids;
  for (const auto* layer : layers) {
    const auto& m = layer->members;
    // Kept to match the receiver's reports below, which name the layer they describe in localId.
    layer_ids.insert(layer->id);
    s.bytes += count(m, "bytesSent");
    target += number(m, "targetBitrate");
    c.packets += count(m, "packetsSent");
    c.key_frames += count(m, "keyFramesEncoded");
    c.nacks += count(m, "nackCount");
    c.plis += count(m, "pliCount");
    c.firs += count(m, "firCount");
    c.retransmitted += count(m, "retransmittedPacketsSent");
  }
  s.target_bitrate = target;
  // Taken from the best layer, not summed: simulcast layers carry the same pictures, and a sum
  // would count each picture once per layer.
  c.frames = count(b, "framesSent");
  c.limited_seconds = stats::seconds_map(b, "qualityLimitationDurations");
  if (flag(b, "powerEfficientEncoder")) c.hardware = true;

  // Without a matching source record both capture figures stay unset; a width of 0 leaves out only
  // the size.
  if (const auto* source = find_record(records, "media-source", text(b, "mediaSourceId"))) {
    const uint64_t width = count(source->members, "width");
    if (width != 0) s.capture_size = std::to_string(width) + "\u00D7" + std::to_string(count(source->members, "height"));
    s.captured_framerate = stats::rounded_u32(number(source->members, "framesPerSecond"));
  }
  for (const auto& r : records) {
    // remote_lost stays unset until a receiver's report matches a layer, so "no report" differs
    // from "nothing lost". A loss count can be negative when duplicates arrive; clamping keeps it
    // from hiding another layer's loss: 5 and -2 give 5.
    if (r.type == "remote-inbound-rtp" && layer_ids.contains(text(r.members, "localId")))
      c.remote_lost = c.remote_lost.value_or(0) + std::max<int64_t>(0, stats::signed_count(r.members, "packetsLost"));
    // The first nominated pair with a positive estimate wins; one reading 0 is passed over and the
    // search goes on.
    if (!s.estimate && r.type == "candidate-pair" && flag(r.members, "nominated")) {
      const double available = number(r.members, "availableOutgoingBitrate");
      if (available > 0) s.estimate = available;
    }
  }
  return s;
}

VideoSendStats received_summary(const std::vector<StatsRecord>& records, const StatsRecord& stream) {
  const auto& m = stream.members;
  VideoSendStats s;
  s.codec = codec_name(records, text(m, "codecId"));
  s.implementation = text(m, "decoderImplementation");
  s.width = u32(m, "frameWidth");
  s.height = u32(m, "frameHeight");
  s.framerate = number(m, "framesPerSecond");
  s.bytes = count(m, "bytesReceived");
  // The delay is summed in seconds over all emitted frames: 30 s over 600 frames gives 50 ms. Both
  // totals also go into the counters, from which the average between two readings can be taken.
  const uint64_t emitted = count(m, "jitterBufferEmittedCount");
  if (emitted > 0) s.buffer_ms = number(m, "jitterBufferDelay") / static_cast<double>(emitted) * 1000.0;

  auto& c = s.counters;
  c.packets = count(m, "packetsReceived");
  c.packets_lost = stats::signed_count(m, "packetsLost");
  c.jitter_ms = number(m, "jitter") * 1000.0;
  c.frames = count(m, "framesDecoded");
  c.frames_dropped = count(m, "framesDropped");
  c.key_frames = count(m, "keyFramesDecoded");
  c.nacks = count(m, "nackCount");
  c.plis = count(m, "pliCount");
  c.firs = count(m, "firCount");
  c.freezes = count(m, "freezeCount");
  c.freeze_seconds = number(m, "totalFreezesDuration");
  c.retransmitted = count(m, "retransmittedPacketsReceived");
  c.buffer_seconds = number(m, "jitterBufferDelay");
  c.buffer_emitted = emitted;
  if (flag(m, "powerEfficientDecoder")) c.hardware = true;
  return s;
}

}  // namespace

std::optional<std::string> codec_name(const std::vector<StatsRecord>& records, const std::string& codec_id) {
  const auto* codec = find_record(records, "codec", codec_id);
  if (!codec) return std::nullopt;
  const std::string mime = text(codec->members, "mimeType");
  const auto slash = mime.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // For "video/VP8/x" the slashes are at 5 and 9, so 9 - 5 - 1 = 3 characters are taken: "VP8".
  const auto next = mime.find('/', slash + 1);
  return mime.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
}

std::optional<VideoSendStats> summarize_track_stats(std::vector<StatsRecord> records,
                                                    std::optional<std::string> identity, std::string source) {
  // These pointers lead into the by-value records parameter, which lives until the return; the
  // summary holds copies only.
  std::vector<const StatsRecord*> layers;
  for (const auto& r : records)
    if (is_video(r, "outbound-rtp")) layers.push_back(&r);
  std::optional<VideoSendStats> summary;
  if (!layers.empty()) {
    summary = sent_summary(records, layers);
  } else {
    auto stream = std::find_if(records.begin(), records.end(), [](const auto& r) { return is_video(r, "inbound-rtp"); });
    if (stream == records.end()) return std::nullopt;
    summary = received_summary(records, *stream);
  }
  summary->identity = std::move(identity);
  summary->source = std::move(source);
  return summary;
}

}  // namespace zorv_call::session
