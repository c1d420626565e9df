/*
 * Keeps participants in one map by sid, each carrying its room's name, its public record and the
 * tracks still waiting for media. A room is not an object of its own: it is the participants that
 * share a name, plus metadata stored by that name. A track is added first, then claimed when its
 * media arrives, and goes with remove_track or with its participant. Callers get copies made under
 * one mutex, so nothing they hold changes behind them. Changes to a name, permission, mute state
 * or the list of tracks raise the record's version.
 */
#include "room/room_registry.h"

#include <algorithm>
#include <chrono>

namespace livekit_test::room {

namespace {

// Wall-clock time, because it goes into participant records as a date and does not measure an
// interval.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The caller must hold mutex_, which cannot be locked again here. The pointer is good only while
// that lock is held and the participant stays in the map.
RoomRegistry::Participant* RoomRegistry::find(const std::string& sid) {
  auto it = participants_.find(sid);
  return it == participants_.end() ? nullptr : &it->second;
}

const RoomRegistry::Participant* RoomRegistry::find(const std::string& sid) const {
  auto it = participants_.find(sid);
  return it == participants_.end() ? nullptr : &it->second;
}

// The order matters: the replaced participant is erased before the others are listed and the new
// one is inserted after, so neither appears in out.others. Sids come from a counter that only
// rises, so a late call with the replaced sid does not reach the newcomer.
JoinOutcome RoomRegistry::join(const std::string& room, const std::string& identity, const std::string& name,
                               std::int32_t client_protocol, std::vector<lp::ClientCapability> capabilities) {
  std::lock_guard lock(mutex_);
  JoinOutcome out;
  for (auto it = participants_.begin(); it != participants_.end(); ++it) {
    if (it->second.room == room && it->second.info.identity == identity) {
      // The sid is copied first because erase destroys the key. It also invalidates the iterator,
      // hence the break.
      out.replaced_sid = it->first;
      participants_.erase(it);
      break;
    }
  }
  Participant p;
  p.room = room;
  p.info.sid = "PA_" + std::to_string(next_participant_++);
  p.info.identity = identity;
  p.info.name = name;
  p.info.state = lp::ParticipantInfo::State::Active;
  p.info.joined_at_ms = now_ms();
  // Whole seconds: 1700000000123 ms becomes 1700000000.
  p.info.joined_at = p.info.joined_at_ms / 1000;
  p.info.version = 1;
  lp::ParticipantPermission permission;
  permission.can_subscribe = true;
  permission.can_publish = true;
  permission.can_publish_data = true;
  permission.can_update_metadata = true;
  p.info.permission = permission;
  p.info.client_protocol = client_protocol;
  p.info.capabilities = std::move(capabilities);
  for (auto& [sid, other] : participants_)
    if (other.room == room) out.others.push_back(other.info);
  // Copied before p is moved into the map.
  out.self = p.info;
  participants_.emplace(p.info.sid, std::move(p));
  return out;
}

// The state and version are changed on a copy, as the stored record is erased. The result does not
// name the room, so a caller who needs it must ask room_of beforehand.
std::optional<lp::ParticipantInfo> RoomRegistry::leave(const std::string& sid) {
  std::lock_guard lock(mutex_);
  auto it = participants_.find(sid);
  if (it == participants_.end()) return std::nullopt;
  lp::ParticipantInfo info = it->second.info;
  info.state = lp::ParticipantInfo::State::Disconnected;
  ++info.version;
  participants_.erase(it);
  return info;
}

// Only the room name changes; tracks, waiting media and the last reliable sequence go along.
std::optional<lp::ParticipantInfo> RoomRegistry::move(const std::string& sid, const std::string& room) {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  if (!p) return std::nullopt;
  p->room = room;
  ++p->info.version;
  return p->info;
}

std::optional<lp::ParticipantInfo> RoomRegistry::info(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  return p ? std::optional(p->info) : std::nullopt;
}

std::optional<std::string> RoomRegistry::room_of(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  return p ? std::optional(p->room) : std::nullopt;
}

std::optional<std::string> RoomRegistry::sid_of(const std::string& room, const std::string& identity) const {
  std::lock_guard lock(mutex_);
  for (auto& [sid, p] : participants_)
    if (p.room == room && p.info.identity == identity) return sid;
  return std::nullopt;
}

// An unknown sender gives an empty list, and so do identities that nobody in the room has. The
// sender is left out even when named. The order is that of the sids as text, so "PA_10" comes
// before "PA_2".
std::vector<std::string> RoomRegistry::recipients(const std::string& sender_sid,
                                                  const std::vector<std::string>& identities) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  auto* sender = find(sender_sid);
  if (!sender) return out;
  for (auto& [sid, p] : participants_) {
    if (sid == sender_sid || p.room != sender->room) continue;
    if (!identities.empty() && std::find(identities.begin(), identities.end(), p.info.identity) == identities.end())
      continue;
    out.push_back(sid);
  }
  return out;
}

// Takes no lock itself, because recipients does and a std::mutex must not be locked twice by one
// thread.
std::vector<std::string> RoomRegistry::others(const std::string& sid) const { return recipients(sid, {}); }

// For an unknown sid the track is still numbered and returned, but it is stored nowhere and cannot
// be claimed.
lp::TrackInfo RoomRegistry::add_track(const std::string& sid, const lp::AddTrackRequest& request) {
  std::lock_guard lock(mutex_);
  lp::TrackInfo track;
  track.sid = "TR_" + std::to_string(next_track_++);
  track.type = request.type;
  track.name = request.name;
  track.muted = request.muted;
  track.width = request.width;
  track.height = request.height;
  track.source = request.source;
  track.stereo = request.stereo;
  track.disable_red = request.disable_red;
  track.encryption = request.encryption;
  track.stream = request.stream;
  track.layers = request.layers;
  // Three layers make it simulcast; one or none do not.
  track.simulcast = request.layers.size() > 1;
  for (auto& codec : request.simulcast_codecs) {
    lp::SimulcastCodecInfo info;
    info.mime_type = codec.codec;
    info.cid = codec.cid;
    // A codec that lists no layers of its own gets those of the whole request.
    info.layers = codec.layers.empty() ? request.layers : codec.layers;
    track.codecs.push_back(std::move(info));
  }
  if (auto* p = find(sid)) {
    p->info.tracks.push_back(track);
    p->info.is_publisher = true;
    ++p->info.version;
    // Remembers the cid so that claim_track_for_media can match the arriving media to this track.
    p->waiting_media.push_back({track.sid, request.cid});
  }
  return track;
}

// Say TR_1 with cid "a" and TR_2 with cid "b" are both waiting video. Media with id "b" takes TR_2
// in the first pass; media with id "x" then matches no cid and takes TR_1 in the second. Each
// claim removes the waiting entry, so a track is handed out once. With nothing of the type waiting
// the result is nullopt.
std::optional<lp::TrackInfo> RoomRegistry::claim_track_for_media(const std::string& sid, lp::TrackType type,
                                                                 const std::string& mid, const std::string& track_id) {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  if (!p) return std::nullopt;
  // The type is checked before anything is erased, so a failed claim leaves the entry waiting. The
  // erase invalidates the iterator, so the loops below must return as soon as this yields a track.
  // The reference t stays valid because it points into a different vector.
  auto claim = [&](auto it) -> std::optional<lp::TrackInfo> {
    for (auto& t : p->info.tracks) {
      if (t.sid == it->track_sid && t.type == type) {
        p->waiting_media.erase(it);
        t.mid = mid;
        return t;
      }
    }
    return std::nullopt;
  };
  // Media is the publication whose cid its track carries, as a media server matches them: two
  // tracks published at once may send their media in either order, or one not at all.
  for (auto it = p->waiting_media.begin(); it != p->waiting_media.end(); ++it)
    if (!track_id.empty() && it->cid == track_id)
      if (auto t = claim(it)) return t;
  // A publisher whose tracks carry other ids than it gave: the first waiting one of the kind.
  for (auto it = p->waiting_media.begin(); it != p->waiting_media.end(); ++it)
    if (auto t = claim(it)) return t;
  return std::nullopt;
}

// Setting the value it already has still succeeds and raises the version.
bool RoomRegistry::set_muted(const std::string& sid, const std::string& track_sid, bool muted) {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  if (!p) return false;
  for (auto& t : p->info.tracks) {
    if (t.sid == track_sid) {
      t.muted = muted;
      ++p->info.version;
      return true;
    }
  }
  return false;
}

std::optional<lp::TrackInfo> RoomRegistry::remove_track(const std::string& sid, const std::string& track_sid) {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  if (!p) return std::nullopt;
  auto it = std::find_if(p->info.tracks.begin(), p->info.tracks.end(),
                         [&](const lp::TrackInfo& t) { return t.sid == track_sid; });
  if (it == p->info.tracks.end()) return std::nullopt;
  // Copied out first, since the erase destroys the element.
  lp::TrackInfo gone = *it;
  p->info.tracks.erase(it);
  // Drops the waiting entry of a track whose media never came, so that no entry names a track that
  // is gone.
  std::erase_if(p->waiting_media, [&](const Participant::WaitingMedia& w) { return w.track_sid == track_sid; });
  ++p->info.version;
  return gone;
}

// An empty name or metadata means unchanged, so neither can be cleared here. Attributes are merged
// by key: a=1, b=2 updated with a="" and c=3 leaves b=2, c=3.
std::optional<lp::ParticipantInfo> RoomRegistry::update_metadata(const std::string& sid,
                                                                 const lp::UpdateParticipantMetadata& update) {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  if (!p) return std::nullopt;
  if (!update.name.empty()) p->info.name = update.name;
  if (!update.metadata.empty()) p->info.metadata = update.metadata;
  for (auto& [key, value] : update.attributes) {
    if (value.empty()) p->info.attributes.erase(key);
    else p->info.attributes[key] = value;
  }
  ++p->info.version;
  return p->info;
}

// Replaces the permission whole; nothing of the previous one is merged in.
std::optional<lp::ParticipantInfo> RoomRegistry::set_permission(const std::string& sid,
                                                                const lp::ParticipantPermission& permission) {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  if (!p) return std::nullopt;
  p->info.permission = permission;
  ++p->info.version;
  return p->info;
}

// The caller must hold mutex_. The record is worked out anew on each call, with a sid made from
// the name ("demo" gives "RM_demo"), so a room keeps its sid even after it has been empty.
lp::Room RoomRegistry::room_record_locked(const std::string& room) const {
  lp::Room r;
  r.name = room;
  r.sid = "RM_" + room;
  if (auto it = room_metadata_.find(room); it != room_metadata_.end()) r.metadata = it->second;
  for (auto& [sid, p] : participants_) {
    if (p.room != room) continue;
    ++r.num_participants;
    if (p.info.is_publisher) ++r.num_publishers;
  }
  return r;
}

lp::Room RoomRegistry::room_record(const std::string& room) const {
  std::lock_guard lock(mutex_);
  return room_record_locked(room);
}

// The metadata is stored whether or not anyone is in the room, and it stays when the last
// participant leaves. The reply uses the locked helper because room_record would lock mutex_
// again.
lp::Room RoomRegistry::set_room_metadata(const std::string& room, const std::string& metadata) {
  std::lock_guard lock(mutex_);
  room_metadata_[room] = metadata;
  return room_record_locked(room);
}

// Includes tracks whose media has not arrived yet.
std::vector<std::pair<std::string, lp::TrackInfo>> RoomRegistry::tracks_in(const std::string& room) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, lp::TrackInfo>> out;
  for (auto& [sid, p] : participants_)
    if (p.room == room)
      for (auto& t : p.info.tracks) out.emplace_back(sid, t);
  return out;
}

// Needs no room name, because one counter numbers the tracks of all rooms.
std::optional<std::pair<std::string, lp::TrackInfo>> RoomRegistry::publisher_of(const std::string& track_sid) const {
  std::lock_guard lock(mutex_);
  for (auto& [sid, p] : participants_)
    for (auto& t : p.info.tracks)
      if (t.sid == track_sid) return std::pair{sid, t};
  return std::nullopt;
}

std::vector<std::string> RoomRegistry::members(const std::string& room) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& [sid, p] : participants_)
    if (p.room == room) out.push_back(sid);
  return out;
}

// The features are replaced whole and stereo is derived from them again, so an update without
// TfStereo clears a stereo flag set by add_track. A video track with this sid counts as unknown.
bool RoomRegistry::update_audio_track(const std::string& sid, const lp::UpdateLocalAudioTrack& update) {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  if (!p) return false;
  for (auto& t : p->info.tracks) {
    if (t.sid != update.track_sid || t.type != lp::TrackType::Audio) continue;
    t.audio_features = update.features;
    t.stereo = std::find(update.features.begin(), update.features.end(), lp::AudioTrackFeature::TfStereo) !=
               update.features.end();
    ++p->info.version;
    return true;
  }
  return false;
}

// Only the track's own size changes; its layers keep the sizes they were published with.
bool RoomRegistry::update_video_track(const std::string& sid, const lp::UpdateLocalVideoTrack& update) {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  if (!p) return false;
  for (auto& t : p->info.tracks) {
    if (t.sid != update.track_sid || t.type != lp::TrackType::Video) continue;
    t.width = update.width;
    t.height = update.height;
    ++p->info.version;
    return true;
  }
  return false;
}

// Keeps the highest sequence, so a late 7 after a 9 leaves 9. An unknown sid is ignored.
void RoomRegistry::note_reliable(const std::string& sid, uint32_t sequence) {
  std::lock_guard lock(mutex_);
  if (auto* p = find(sid)) p->last_reliable = std::max(p->last_reliable, sequence);
}

// An unknown participant also gives 0, just like one that has sent nothing.
uint32_t RoomRegistry::last_reliable(const std::string& sid) const {
  std::lock_guard lock(mutex_);
  auto* p = find(sid);
  return p ? p->last_reliable : 0;
}

}  // namespace livekit_test::room
