// Participants joining, changing and leaving, from the server's participant records.
#include "room/room.h"
#include "room/sid.h"
#include "zorv_rt/log.h"

namespace livekit::room {

namespace lp = livekit_protocol;
ParticipantSnapshot snapshot_of(const lp::ParticipantInfo& p);

namespace {
auto& log() {
  static auto logger = zorv_rt::logger("livekit::room");
  return logger;
}

std::map<std::string, std::string> changed_attributes(const std::map<std::string, std::string>& before,
                                                      const std::map<std::string, std::string>& after) {
  std::map<std::string, std::string> changed;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    if (it == before.end() || it->second != v) changed[k] = v;
  }
  for (const auto& [k, v] : before)
    if (!after.contains(k)) changed[k] = "";  // removed attributes read as empty
  return changed;
}
}  // namespace

void Room::handle_participant_update(const std::vector<lp::ParticipantInfo>& updates) {
  std::vector<ParticipantSnapshot> updated;
  std::vector<RoomEvent> events;
  for (const auto& record : updates) {
    if (!is_participant_sid(record.sid) || record.identity.empty()) {
      log()->warn("ignoring participant record with invalid sid {:?}", record.sid);
      continue;
    }
    {
      std::unique_lock lock(info_mutex_);
      if (record.sid == local_.sid || record.identity == local_.identity) {
        auto before = local_;
        local_ = snapshot_of(record);
        updated.push_back(local_);
        continue;
      }
    }
    if (auto holder = identity_of_sid(record.sid); holder && *holder != record.identity) {
      // A sid names one participant for good: a record that moves it to another identity
      // is not believed.
      log()->warn("ignoring participant record: sid {} changed identity from {} to {}", record.sid, *holder,
                  record.identity);
      continue;
    }
    auto by_identity = participant_by_identity(record.identity);
    if (by_identity && by_identity->sid != record.sid) {
      // The same identity under a new sid: the old participant left.
      handle_disconnected(*by_identity);
      by_identity.reset();
    }
    auto after = snapshot_of(record);
    if (record.state == lp::ParticipantInfo::State::Disconnected) {
      if (by_identity) handle_disconnected(after);
      continue;
    }
    if (by_identity) {
      const auto& before = *by_identity;
      {
        std::unique_lock lock(participants_mutex_);
        remote_.insert_or_assign(after.identity, after);
      }
      if (before.metadata != after.metadata)
        dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantMetadataChanged{after.identity, before.metadata, after.metadata}});
      if (before.name != after.name)
        dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantNameChanged{after.identity, before.name, after.name}});
      if (auto changed = changed_attributes(before.attributes, after.attributes); !changed.empty())
        dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantAttributesChanged{after.identity, std::move(changed)}});
      if (before.state != lp::ParticipantInfo::State::Active && after.state == lp::ParticipantInfo::State::Active)
        dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantActive{after}});
      updated.push_back(std::move(after));
    } else {
      {
        std::unique_lock lock(participants_mutex_);
        remote_.insert_or_assign(after.identity, after);
      }
      dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantConnected{after}});
      if (after.state == lp::ParticipantInfo::State::Active)
        dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantActive{after}});
    }
  }
  if (!updated.empty()) dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantsUpdated{std::move(updated)}});
}

std::optional<std::string> Room::identity_of_sid(const std::string& sid) const {
  std::shared_lock lock(participants_mutex_);
  for (const auto& [identity, p] : remote_)
    if (p.sid == sid) return identity;
  return std::nullopt;
}

void Room::handle_disconnected(const ParticipantSnapshot& participant) {
  {
    std::unique_lock lock(participants_mutex_);
    remote_.erase(participant.identity);
  }
  if (incoming_streams_) (void)incoming_streams_->send(data_stream::ParticipantLeftInput{participant.identity});
  rpc_.client->fail_participant(participant.identity);
  dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantDisconnected{participant}});
}

void Room::handle_restarted(const lp::JoinResponse& join) {
  if (join.room) apply_room_record(*join.room);
  if (join.participant) {
    std::unique_lock lock(info_mutex_);
    local_ = snapshot_of(*join.participant);
  }
  // Participants the new session does not list have left meanwhile.
  std::set<std::string> present;
  for (const auto& p : join.other_participants) present.insert(p.identity);
  for (const auto& [identity, p] : remote_participants())
    if (!present.contains(identity)) handle_disconnected(p);
  handle_participant_update(join.other_participants);
}

}  // namespace livekit::room
