/*
 * Gathers the statistics of one call from WebRTC stats records into a single CallStats. call_stats
 * drives it: the own microphone first, then the own videos, then each remote participant's sound
 * and videos, one awaited report per track. The readers pick fields out of a report by record type
 * and leave the target untouched when nothing matches. An own shared screen additionally gets the
 * reason why HEVC is not in use, plus encoder and capture figures that do not come from the
 * report.
 */
#include "session/call_stats.h"

#include <map>

#include "room/track/track_stats.h"
#include "session/call_session.h"
#include "session/stats_members.h"
#include "video/screen_codec_support.h"
#include "video/screen_memory_capture.h"
#include "zorv_win_encoder/screen_encoder.h"

namespace zorv_call::session {

namespace {

using livekit::room::track::TrackKind;
using stats::count;
using stats::flag;
using stats::number;
using stats::text;

// Audio and video streams share record types such as "outbound-rtp", so the type alone does not
// tell them apart.
bool is_kind(const StatsRecord& r, const char* type, const char* kind) {
  return r.type == type && text(r.members, "kind") == kind;
}

// Round trip in whole milliseconds from seconds, when above 0.
std::optional<uint32_t> round_trip_ms(double seconds) {
  // Written as a negated comparison so that NaN is refused along with zero and negatives; 0.042 s
  // gives 42.
  if (!(seconds > 0)) return std::nullopt;
  return stats::rounded_u32(seconds * 1000.0);
}

// What step 4 needs of the share slot, copied under its lock.
std::optional<ShareFacts> share_facts(CallSession& session, const std::string& room) {
  auto codec = session.own_screen().codec_in(room);
  if (!codec) return std::nullopt;
  return ShareFacts{codec->switchable, codec->hevc, codec->failing};
}

// Adds to an own screen's entry what its stats report does not supply. The hold reason is worked
// out only while the share could switch codec and is not on HEVC already.
void complete_screen_entry(CallSession& session, const std::string& room, VideoSendStats& entry) {
  auto facts = share_facts(session, room);
  if (facts && facts->switchable && !facts->hevc_now) {
    const bool alone = CallSession::is_alone(session.room_named(room));
    entry.hevc_held = hevc_hold(facts, video::can_send_h265_if_known(), alone, session.hevc_held_by(room));
  }
  // Zero means there is no measurement, so the field stays unset instead of showing 0.
  // Microseconds become fractional milliseconds: 8500 gives 8.5.
  if (const uint32_t micros = zorv_win_encoder::published_submit_time_us(); micros != 0) entry.encode_ms = micros / 1000.0;
  if (const uint32_t rate = video::captured_picture_rate().load(); rate != 0) entry.captured_framerate = rate;
  entry.target_framerate = session.own_screen().frame_rate_in(room);
}

}  // namespace

void read_microphone_stats(const std::vector<StatsRecord>& records, CallStats& stats) {
  // Indexed in a pass of its own because a candidate pair may come before the local candidate it
  // names. The pointers refer into `records`, which outlives the map.
  std::map<std::string, const StatsRecord*> local_candidates;
  for (const auto& r : records)
    if (r.type == "local-candidate") local_candidates[r.id] = &r;
  for (const auto& r : records) {
    const auto& m = r.members;
    if (is_kind(r, "outbound-rtp", "audio")) {
      stats.sent_bytes = count(m, "bytesSent");
      stats.sent_packets = count(m, "packetsSent");
      stats.sent_codec = codec_name(records, text(m, "codecId"));
    } else if (is_kind(r, "remote-inbound-rtp", "audio")) {
      stats.sent_loss = number(m, "fractionLost");
      stats.sent_lost = stats::signed_count(m, "packetsLost");
      // The receiver's report wins over the candidate pair in either record order: this line
      // overwrites an earlier value, while the pair below only fills an empty one.
      if (auto rtt = round_trip_ms(number(m, "roundTripTime"))) stats.rtt_ms = rtt;
    } else if (r.type == "candidate-pair" && flag(m, "nominated")) {
      if (!stats.rtt_ms) stats.rtt_ms = round_trip_ms(number(m, "currentRoundTripTime"));
      auto local = local_candidates.find(text(m, "localCandidateId"));
      if (local != local_candidates.end()) {
        stats.protocol = text(local->second->members, "protocol");
        stats.relayed = text(local->second->members, "candidateType") == "relay";
      }
    }
  }
}

// Fallback for calls where the microphone gave no round trip. A value already set is kept, and a
// nominated pair without a positive time is passed over for the next one.
void read_round_trip(const std::vector<StatsRecord>& records, CallStats& stats) {
  if (stats.rtt_ms) return;
  for (const auto& r : records) {
    if (r.type != "candidate-pair" || !flag(r.members, "nominated")) continue;
    if (auto rtt = round_trip_ms(number(r.members, "currentRoundTripTime"))) {
      stats.rtt_ms = rtt;
      return;
    }
  }
}

void read_participant_audio(const std::vector<StatsRecord>& records, ParticipantAudioStats& entry) {
  for (const auto& r : records) {
    if (!is_kind(r, "inbound-rtp", "audio")) continue;
    const auto& m = r.members;
    entry.bytes = count(m, "bytesReceived");
    entry.packets_received = count(m, "packetsReceived");
    // The loss count is signed and can drop below zero, for instance when duplicates arrive; a
    // count of -3 is stored as 0 rather than wrapping to a huge unsigned number.
    entry.packets_lost = static_cast<uint64_t>(std::max<int64_t>(0, stats::signed_count(m, "packetsLost")));
    entry.jitter_ms = stats::rounded_u32(number(m, "jitter") * 1000.0);
    entry.samples = count(m, "totalSamplesReceived");
    entry.concealed = count(m, "concealedSamples");
  }
}

// The checks run in order and the first match is the only reason given: a failing share in a room
// with non-readers answers Stalled, not Readers. No value means that nothing known holds HEVC
// back, or that the question does not arise.
std::optional<HevcHold> hevc_hold(std::optional<ShareFacts> share, std::optional<bool> hevc_possible,
                                  bool room_found_and_alone, std::vector<std::string> not_reading) {
  if (!share || !share->switchable || share->hevc_now) return std::nullopt;
  if (share->failing) return HevcHold{HevcHold::By::Stalled, {}};
  // An unknown answer (nullopt) does not equal false, so it falls through to the later checks.
  if (hevc_possible == false) return HevcHold{HevcHold::By::Encoder, {}};
  if (room_found_and_alone) return HevcHold{HevcHold::By::Nobody, {}};
  if (!not_reading.empty()) return HevcHold{HevcHold::By::Readers, std::move(not_reading)};
  return std::nullopt;
}

boost::asio::awaitable<CallStats> call_stats(std::shared_ptr<CallSession> session, std::string room) {
  CallStats stats;
  // This shared pointer keeps the room object alive across the awaits below, even if the call is
  // left meanwhile.
  auto handle = session->room_named(room);

  // Our microphone in this room.
  auto microphone = session->own_microphone().track_in(room);
  if (microphone) {
    auto report = co_await livekit::room::track::get_stats(*microphone);
    if (report) read_microphone_stats(*report, stats);
  }
  // Checked only after the microphone, so its figures are still returned when the room is not in
  // the table.
  if (!handle) co_return stats;

  // Our videos.
  for (const auto& [sid, publication] : handle->local_participant().track_publications()) {
    auto track = publication.track();
    if (!track || track->kind() != TrackKind::Video) continue;
    auto report = co_await livekit::room::track::get_stats(*track);
    if (!report) continue;
    // Must come before summarize_track_stats, which takes the report by move.
    read_round_trip(*report, stats);
    const std::string source = source_key_name(true, publication.source());
    auto entry = summarize_track_stats(std::move(*report), std::nullopt, source);
    if (!entry) continue;
    if (source == "screen_share") complete_screen_entry(*session, room, *entry);
    stats.videos.push_back(std::move(*entry));
  }

  // The others: their sound and tracks, and their videos after ours.
  for (const auto& [identity, participant] : handle->remote_participants()) {
    ParticipantAudioStats entry;
    entry.identity = identity;
    for (const auto& [sid, publication] : participant.track_publications()) {
      const bool video = publication.kind() == TrackKind::Video;
      const std::string source = source_key_name(video, publication.source());
      // Recorded before the track is looked at, so a publication without a track still shows up
      // with its state.
      entry.tracks.push_back(
          TrackState{source, publication.is_muted(), publication.is_subscribed(), publication.is_encrypted()});
      auto track = publication.track();
      if (!track) continue;
      if (track->kind() == TrackKind::Video) {
        auto report = co_await livekit::room::track::get_stats(*track);
        if (!report) continue;
        if (auto summary = summarize_track_stats(std::move(*report), identity, source))
          stats.videos.push_back(std::move(*summary));
      } else if (source == "microphone") {
        // Only the voice is measured; a shared screen's sound has another source name and appears
        // just in the track list.
        auto report = co_await livekit::room::track::get_stats(*track);
        if (report) read_participant_audio(*report, entry);
      }
    }
    stats.participants.push_back(std::move(entry));
  }
  co_return stats;
}

}  // namespace zorv_call::session
