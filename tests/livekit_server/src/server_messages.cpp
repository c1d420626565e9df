// What the test makes the server say or do to participants: typed signal messages, moves
// between rooms, and faults.
#include <atomic>

#include "server_impl.h"

namespace livekit_test {

namespace {

template <class M, class V>
lp::SignalResponse message_of(V value) {
  lp::SignalResponse r;
  r.message = M{std::move(value)};
  return r;
}

}  // namespace

bool MediaServer::request_mute(const std::string& room, const std::string& identity, const std::string& track_sid,
                               bool muted) {
  return send_to(room, identity, message_of<lp::SignalResponse::Mute>(lp::MuteTrackRequest{track_sid, muted}));
}

bool MediaServer::send_leave(const std::string& room, const std::string& identity, lp::LeaveRequest::Action action,
                             lp::DisconnectReason reason) {
  auto sid = impl_->rooms.sid_of(room, identity);
  if (!sid || !send_to(room, identity, leave_of(action, reason))) return false;
  if (action == lp::LeaveRequest::Action::Disconnect) {
    {
      std::lock_guard lock(impl_->mutex);
      impl_->departing.insert(*sid);
    }
    impl_->remove_from_room(*sid);
  }
  return true;
}

std::optional<std::string> MediaServer::refresh_token(const std::string& room, const std::string& identity) {
  static std::atomic<uint64_t> serial{0};
  auto info = participant(room, identity);
  if (!info) return std::nullopt;
  std::string fresh = room::make_test_token(room, identity, info->name, "refresh-" + std::to_string(++serial));
  if (!send_to(room, identity, message_of<lp::SignalResponse::RefreshToken>(fresh))) return std::nullopt;
  return fresh;
}

bool MediaServer::send_speakers(const std::string& room, const std::vector<Speaker>& speakers) {
  lp::SpeakersChanged changed;
  for (auto& s : speakers) {
    auto sid = impl_->rooms.sid_of(room, s.identity);
    if (!sid) return false;
    changed.speakers.push_back(lp::SpeakerInfo{*sid, s.level, s.active});
  }
  broadcast(room, message_of<lp::SignalResponse::SpeakersChanged>(std::move(changed)));
  return true;
}

bool MediaServer::send_connection_quality(const std::string& room, const std::vector<Quality>& qualities) {
  lp::ConnectionQualityUpdate update;
  for (auto& q : qualities) {
    auto sid = impl_->rooms.sid_of(room, q.identity);
    if (!sid) return false;
    update.updates.push_back(lp::ConnectionQualityInfo{*sid, q.quality, q.score});
  }
  broadcast(room, message_of<lp::SignalResponse::ConnectionQuality>(std::move(update)));
  return true;
}

bool MediaServer::send_stream_state(const std::string& room, const std::string& to, const std::string& publisher,
                                    const std::string& track_sid, lp::StreamState state) {
  auto publisher_sid = impl_->rooms.sid_of(room, publisher);
  if (!publisher_sid) return false;
  lp::StreamStateUpdate update;
  update.stream_states.push_back(lp::StreamStateInfo{*publisher_sid, track_sid, state});
  return send_to(room, to, message_of<lp::SignalResponse::StreamStateUpdate>(std::move(update)));
}

void MediaServer::send_room_update(const std::string& room, const std::string& metadata) {
  lp::RoomUpdate update;
  update.room = impl_->rooms.set_room_metadata(room, metadata);
  broadcast(room, message_of<lp::SignalResponse::RoomUpdate>(std::move(update)));
}

bool MediaServer::send_subscribed_quality(const std::string& room, const std::string& publisher,
                                          const std::string& track_sid,
                                          const std::vector<lp::SubscribedQuality>& qualities) {
  lp::SubscribedQualityUpdate update;
  update.track_sid = track_sid;
  update.subscribed_qualities = qualities;
  return send_to(room, publisher, message_of<lp::SignalResponse::SubscribedQualityUpdate>(std::move(update)));
}

bool MediaServer::set_permission(const std::string& room, const std::string& identity,
                                 const lp::ParticipantPermission& permission) {
  auto sid = impl_->rooms.sid_of(room, identity);
  auto info = sid ? impl_->rooms.set_permission(*sid, permission) : std::nullopt;
  if (!info) return false;
  impl_->send_to_room(room, update_of({*info}));
  return true;
}

bool MediaServer::update_participant(const std::string& room, const std::string& identity,
                                     const lp::UpdateParticipantMetadata& update) {
  auto sid = impl_->rooms.sid_of(room, identity);
  auto info = sid ? impl_->rooms.update_metadata(*sid, update) : std::nullopt;
  if (!info) return false;
  impl_->send_to_room(room, update_of({*info}));
  return true;
}

bool MediaServer::move_participant(const std::string& room, const std::string& identity, const std::string& new_room) {
  auto sid = impl_->rooms.sid_of(room, identity);
  if (!sid) return false;
  auto others = impl_->rooms.others(*sid);
  auto before = impl_->rooms.info(*sid);
  auto info = impl_->rooms.move(*sid, new_room);
  if (!info || !before) return false;
  lp::ParticipantInfo gone = *before;
  gone.state = lp::ParticipantInfo::State::Disconnected;
  for (auto& other : others) impl_->send(other, update_of({gone}));
  lp::RoomMovedResponse moved;
  moved.room = impl_->rooms.room_record(new_room);
  moved.token = token(new_room, identity, info->name);
  moved.participant = *info;
  for (auto& other : impl_->rooms.others(*sid))
    if (auto other_info = impl_->rooms.info(other)) moved.other_participants.push_back(*other_info);
  impl_->send(*sid, message_of<lp::SignalResponse::RoomMoved>(std::move(moved)));
  for (auto& other : impl_->rooms.others(*sid)) impl_->send(other, update_of({*info}));
  return true;
}

bool MediaServer::drop_signal(const std::string& room, const std::string& identity) {
  auto c = impl_->find(room, identity);
  if (!c || !c->session) return false;
  c->session->drop();
  return true;
}

bool MediaServer::silence_signal(const std::string& room, const std::string& identity) {
  auto c = impl_->find(room, identity);
  if (!c || !c->session) return false;
  c->session->go_silent();
  return true;
}

bool MediaServer::fail_peer_connections(const std::string& room, const std::string& identity) {
  auto c = impl_->find(room, identity);
  if (!c) return false;
  c->media->fail();
  return true;
}

void MediaServer::refuse_resumes(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_resume = refuse;
}

void MediaServer::lose_data_from(const std::string& room, const std::string& identity, bool lose) {
  auto sid = impl_->rooms.sid_of(room, identity);
  if (!sid) return;
  std::lock_guard lock(impl_->mutex);
  if (lose) impl_->losing.insert(*sid);
  else impl_->losing.erase(*sid);
}

void MediaServer::delay_answers(std::chrono::milliseconds delay) {
  std::vector<std::shared_ptr<media::ParticipantMedia>> all;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->answer_delay = delay;
    for (auto& [sid, c] : impl_->connections) all.push_back(c.media);
  }
  for (auto& m : all) m->set_answer_delay(delay);
}

}  // namespace livekit_test
