/*
 * Writes the gathered call statistics as one JSON object, working from the inside out.
 * call_stats_json walks participants and videos, and hands each video to video_json, which nests
 * the hold and the counters. The number and optional helpers carry the rule for unknown and
 * non-finite values, so a new floating-point field has to go through one of them.
 */
#include "calls/stats_json.h"

#include <cmath>

namespace zorv_lib::calls {

namespace {

using commands::Json;
using zorv_call::session::HevcHold;
using zorv_call::session::TrackCounters;
using zorv_call::session::VideoSendStats;

// The null is chosen here, so the result does not depend on how the JSON library would print NaN
// or infinity.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <class T>
Json optional(const std::optional<T>& v) {
  if (!v) return nullptr;
  // Only floating-point values take the detour through number, which accepts a double. A 64-bit
  // counter sent that way would lose digits above 2^53: 9007199254740993 would become
  // 9007199254740992.
  if constexpr (std::is_floating_point_v<T>)
    return number(*v);
  else
    return Json(*v);
}

// No hold gives null; otherwise "by" names the cause. "who" is added for Readers only, so a reader
// of this object must not expect it with the other causes.
Json hold_json(const std::optional<HevcHold>& hold) {
  if (!hold) return nullptr;
  switch (hold->by) {
    case HevcHold::By::Stalled:
      return {{"by", "stalled"}};
    case HevcHold::By::Encoder:
      return {{"by", "encoder"}};
    case HevcHold::By::Nobody:
      return {{"by", "nobody"}};
    case HevcHold::By::Readers:
      return {{"by", "readers"}, {"who", hold->who}};
  }
  // Reached only if `by` holds none of the enumerators handled above; the switch has no default,
  // which lets a compiler warn when a new one is added.
  return nullptr;
}

Json counters_json(const TrackCounters& c) {
  // Started as an object so that a track with no limits yields {} and not null. The keys are the
  // reasons found in the data, so they vary from track to track.
  Json limited = Json::object();
  for (const auto& [reason, seconds] : c.limited_seconds) limited[reason] = number(seconds);
  return {{"packets", c.packets},
          {"packetsLost", c.packets_lost},
          {"remoteLost", optional(c.remote_lost)},
          {"jitterMs", optional(c.jitter_ms)},
          {"frames", c.frames},
          {"framesDropped", c.frames_dropped},
          {"keyFrames", c.key_frames},
          {"nacks", c.nacks},
          {"plis", c.plis},
          {"firs", c.firs},
          {"freezes", c.freezes},
          {"freezeSeconds", number(c.freeze_seconds)},
          {"retransmitted", c.retransmitted},
          {"bufferSeconds", number(c.buffer_seconds)},
          {"bufferEmitted", c.buffer_emitted},
          {"limitedSeconds", std::move(limited)},
          {"hardware", optional(c.hardware)}};
}

// Plain fields are written as they are. Those wrapped in optional may be null, and framerate goes
// through number because it is a floating-point value that is always present but may not be
// finite.
Json video_json(const VideoSendStats& v) {
  return {{"identity", optional(v.identity)},
          {"source", v.source},
          {"codec", optional(v.codec)},
          {"implementation", v.implementation},
          {"width", v.width},
          {"height", v.height},
          {"framerate", number(v.framerate)},
          {"bytes", v.bytes},
          {"targetBitrate", optional(v.target_bitrate)},
          {"limitation", optional(v.limitation)},
          {"encodeMs", optional(v.encode_ms)},
          {"bufferMs", optional(v.buffer_ms)},
          {"captureSize", optional(v.capture_size)},
          {"estimate", optional(v.estimate)},
          {"hevcHeld", hold_json(v.hevc_held)},
          {"targetFramerate", optional(v.target_framerate)},
          {"capturedFramerate", optional(v.captured_framerate)},
          {"counters", counters_json(v.counters)}};
}

}  // namespace

Json call_stats_json(const zorv_call::session::CallStats& s) {
  // Made an array up front, so a call without participants answers [] rather than null; tracks and
  // videos are started the same way.
  Json participants = Json::array();
  for (const auto& p : s.participants) {
    Json tracks = Json::array();
    for (const auto& t : p.tracks)
      tracks.push_back(
          {{"source", t.source}, {"muted", t.muted}, {"subscribed", t.subscribed}, {"encrypted", t.encrypted}});
    // The track list is moved in, which is fine because a fresh one is made for each participant.
    participants.push_back({{"identity", p.identity},
                            {"bytes", optional(p.bytes)},
                            {"packetsReceived", optional(p.packets_received)},
                            {"packetsLost", optional(p.packets_lost)},
                            {"jitterMs", optional(p.jitter_ms)},
                            {"samples", optional(p.samples)},
                            {"concealed", optional(p.concealed)},
                            {"tracks", std::move(tracks)}});
  }
  Json videos = Json::array();
  for (const auto& v : s.videos) videos.push_back(video_json(v));
  // The top-level figures belong to the call as a whole, and each may be unknown on its own. Both
  // arrays are finished by now and are moved in last.
  return {{"rttMs", optional(s.rtt_ms)},
          {"sentLoss", optional(s.sent_loss)},
          {"sentBytes", optional(s.sent_bytes)},
          {"sentCodec", optional(s.sent_codec)},
          {"sentPackets", optional(s.sent_packets)},
          {"sentLost", optional(s.sent_lost)},
          {"protocol", optional(s.protocol)},
          {"relayed", optional(s.relayed)},
          {"participants", std::move(participants)},
          {"videos", std::move(videos)}};
}

}  // namespace zorv_lib::calls
