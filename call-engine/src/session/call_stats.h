#pragma once
// The statistics of one call as the call page asks for them: our microphone's sending, every
// remote participant's sound and tracks, and a summary per video track (ours first). Built anew
// for every request from the tracks' WebRTC statistics, the session's records and the screen
// capture's figures; nothing is kept and nothing changed.
//
// Threads: call_stats runs on the asynchronous runtime; it takes the session's locks one at a
// time, only to copy, and holds none while statistics are awaited. The pure steps below may be
// called from any thread.
// Cancellation: call_stats may be dropped at any of its waits (it changes nothing).
// Errors: none; a room that is not joined gives no tracks, a track whose statistics cannot be
// read is left out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/track_summary.h"

namespace zorv_call::session {

class CallSession;

// One publication of a remote participant.
struct TrackState {
  std::string source;  // "unknown", "camera", "microphone", "screen_share", "screen_share_audio"
  bool muted = false;
  bool subscribed = false;
  bool encrypted = false;
};

// A remote participant and the sound received from its microphone.
struct ParticipantAudioStats {
  std::string identity;
  std::optional<uint64_t> bytes;
  std::optional<uint64_t> packets_received;
  std::optional<uint64_t> packets_lost;  // a negative count shows as 0
  std::optional<uint32_t> jitter_ms;
  std::optional<uint64_t> samples;
  std::optional<uint64_t> concealed;
  std::vector<TrackState> tracks;
};

struct CallStats {
  std::optional<uint32_t> rtt_ms;
  std::optional<double> sent_loss;
  std::optional<uint64_t> sent_bytes;
  std::optional<std::string> sent_codec;
  std::optional<uint64_t> sent_packets;
  std::optional<int64_t> sent_lost;
  std::optional<std::string> protocol;
  std::optional<bool> relayed;
  std::vector<ParticipantAudioStats> participants;
  std::vector<VideoSendStats> videos;
};

// The statistics of the call in `room`; every value empty for a room not joined (or left).
boost::asio::awaitable<CallStats> call_stats(std::shared_ptr<CallSession> session, std::string room);

// --- the steps, on saved reports ---------------------------------------------------------------
// Our microphone's report: the sent counters, its loss and round trip at the server, and the
// connection's protocol and whether it is relayed.
void read_microphone_stats(const std::vector<StatsRecord>& records, CallStats& stats);
// The round trip of the first nominated candidate pair with one, when none is known yet.
void read_round_trip(const std::vector<StatsRecord>& records, CallStats& stats);
// A remote microphone's received sound (the last inbound audio stream of the report).
void read_participant_audio(const std::vector<StatsRecord>& records, ParticipantAudioStats& entry);

// What the own share is as far as holding it off H.265 goes.
struct ShareFacts {
  bool switchable = false;  // this room's share, asked for as H.264, that the session may switch
  bool hevc_now = false;
  bool failing = false;  // a watcher kept failing on H.265
};
// Why the share is not sent as H.265: none when no switchable share of the room runs or it goes
// as H.265; else stalled, then the encoder (when known unable), then nobody (alone in a joined
// room), then the participants who have not said they read it.
std::optional<HevcHold> hevc_hold(std::optional<ShareFacts> share, std::optional<bool> hevc_possible,
                                  bool room_found_and_alone, std::vector<std::string> not_reading);

}  // namespace zorv_call::session
