#pragma once
// The room layer of the test media server: rooms, their participants and published tracks,
// and the last reliable data sequence received from each participant. No networking: the
// server's glue asks it who is where and tells it what happened. Thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/livekit_protocol.h"

namespace livekit_test::room {

namespace lp = livekit_protocol;

struct JoinOutcome {
  lp::ParticipantInfo self;
  std::vector<lp::ParticipantInfo> others;
  std::optional<std::string> replaced_sid;  // an earlier participant with the same identity
};

class RoomRegistry {
 public:
  // Adds `identity` to `room` with a fresh sid ("PA_<n>"); one with the same identity in the
  // room is replaced.
  JoinOutcome join(const std::string& room, const std::string& identity, const std::string& name);
  // Removes the participant; its info with state Disconnected, or nullopt when unknown.
  std::optional<lp::ParticipantInfo> leave(const std::string& sid);
  // Moves the participant to another room under the same sid; its new info.
  std::optional<lp::ParticipantInfo> move(const std::string& sid, const std::string& room);

  std::optional<lp::ParticipantInfo> info(const std::string& sid) const;
  std::optional<std::string> room_of(const std::string& sid) const;
  std::optional<std::string> sid_of(const std::string& room, const std::string& identity) const;
  // Everyone else in the sender's room; only those named when `identities` is not empty.
  std::vector<std::string> recipients(const std::string& sender_sid, const std::vector<std::string>& identities) const;
  // Everyone in the room but `except_sid`.
  std::vector<std::string> others(const std::string& sid) const;

  // A published track ("TR_<n>"), muted as asked, kept until its media arrives.
  lp::TrackInfo add_track(const std::string& sid, const lp::AddTrackRequest& request);
  // The oldest published track of this type still waiting for its media.
  std::optional<lp::TrackInfo> claim_track_for_media(const std::string& sid, lp::TrackType type);
  bool set_muted(const std::string& sid, const std::string& track_sid, bool muted);

  // The sequence of the last reliable packet received from the participant (0: none yet).
  void note_reliable(const std::string& sid, uint32_t sequence);
  uint32_t last_reliable(const std::string& sid) const;

 private:
  struct Participant {
    lp::ParticipantInfo info;
    std::string room;
    std::vector<std::string> waiting_media;  // track sids published without media yet
    uint32_t last_reliable = 0;
  };
  Participant* find(const std::string& sid);
  const Participant* find(const std::string& sid) const;

  mutable std::mutex mutex_;
  std::map<std::string, Participant> participants_;  // by sid
  uint64_t next_participant_ = 1;
  uint64_t next_track_ = 1;
};

}  // namespace livekit_test::room
