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
  JoinOutcome join(const std::string& room, const std::string& identity, const std::string& name,
                   std::int32_t client_protocol = 0, std::vector<lp::ClientCapability> capabilities = {});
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
  // The published track of this type still waiting for its media, which arrived in the
  // publisher's section `mid` (recorded in the track) on a track of id `track_id`: the one
  // whose cid that is, else the oldest.
  std::optional<lp::TrackInfo> claim_track_for_media(const std::string& sid, lp::TrackType type,
                                                     const std::string& mid = {}, const std::string& track_id = {});
  // The publisher's own updates of a track's features or size; false for an unknown track.
  bool update_audio_track(const std::string& sid, const lp::UpdateLocalAudioTrack& update);
  bool update_video_track(const std::string& sid, const lp::UpdateLocalVideoTrack& update);
  bool set_muted(const std::string& sid, const std::string& track_sid, bool muted);
  // Takes a published track away; what it was, or nullopt when the participant has no such track.
  std::optional<lp::TrackInfo> remove_track(const std::string& sid, const std::string& track_sid);
  // Applies the participant's own update of its name, metadata and attributes (an attribute
  // set to "" is removed); its new info.
  std::optional<lp::ParticipantInfo> update_metadata(const std::string& sid, const lp::UpdateParticipantMetadata& update);

  std::optional<lp::ParticipantInfo> set_permission(const std::string& sid, const lp::ParticipantPermission& permission);

  // The room's record as the server describes it (created on first use).
  lp::Room room_record(const std::string& room) const;
  lp::Room set_room_metadata(const std::string& room, const std::string& metadata);
  // Every published track in the room with its publisher's sid.
  std::vector<std::pair<std::string, lp::TrackInfo>> tracks_in(const std::string& room) const;
  // The publisher of a track and the track, anywhere.
  std::optional<std::pair<std::string, lp::TrackInfo>> publisher_of(const std::string& track_sid) const;
  // The sids of everyone in the room.
  std::vector<std::string> members(const std::string& room) const;

  // The sequence of the last reliable packet received from the participant (0: none yet).
  void note_reliable(const std::string& sid, uint32_t sequence);
  uint32_t last_reliable(const std::string& sid) const;

 private:
  struct Participant {
    lp::ParticipantInfo info;
    std::string room;
    // Tracks published without media yet: their sid, and the id the publisher gave its track
    // (the request's cid), which its media carries.
    struct WaitingMedia {
      std::string track_sid;
      std::string cid;
    };
    std::vector<WaitingMedia> waiting_media;
    uint32_t last_reliable = 0;
  };
  Participant* find(const std::string& sid);
  const Participant* find(const std::string& sid) const;

  lp::Room room_record_locked(const std::string& room) const;

  mutable std::mutex mutex_;
  std::map<std::string, Participant> participants_;  // by sid
  std::map<std::string, std::string> room_metadata_;  // by room name
  uint64_t next_participant_ = 1;
  uint64_t next_track_ = 1;
};

}  // namespace livekit_test::room
