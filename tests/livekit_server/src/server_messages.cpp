// What the test makes the server say or do to participants: typed signal messages, moves
// between rooms, and faults.
#include <atomic>

#include "server_impl.h"

namespace livekit_test {

namespace {

// The caller names M, the kind of message, and V is deduced from the value:
// message_of<lp::SignalResponse::Mute>(request) wraps the request in Mute and sets that as the
// response's message.
template <class M, class V>
lp::SignalResponse message_of(V value) {
  lp::SignalResponse r;
  r.message = M{std::move(value)};
  return r;
}

// One entry a participant named in `entries`, made by `make` from its sid; nullopt when one of
// them is not in the room.
template <class Out, class In, class Make>
std::optional<std::vector<Out>> by_sid(room::RoomRegistry& rooms, const std::string& room, const std::vector<In>& entries,
                                       Make make) {
  // One unknown identity discards the entries already made, so callers send the whole list or
  // nothing. An empty `entries` gives an empty vector rather than nullopt, so the callers still
  // broadcast and return true.
  std::vector<Out> out;
  for (auto& e : entries) {
    auto sid = rooms.sid_of(room, e.identity);
    if (!sid) return std::nullopt;
    out.push_back(make(*sid, e));
  }
  return out;
}

// Applies `change` to the participant's record and tells its room the record that results.
template <class Change>
bool change_participant(MediaServer::Impl& impl, const std::string& room, const std::string& identity, Change change) {
  // `change` returns the new record, or nullopt when it changed nothing. An unknown identity and a
  // refused change both end in false with no message sent.
  auto sid = impl.rooms.sid_of(room, identity);
  auto info = sid ? change(*sid) : std::nullopt;
  if (!info) return false;
  impl.send_to_room(room, update_of({*info}));
  return true;
}

// Does `act` to the participant's signal session, if it has one.
template <class Act>
bool with_session(MediaServer::Impl& impl, const std::string& room, const std::string& identity, Act act) {
  // find returns a copy of the connection, so `act` runs without the server's mutex. True means
  // that `act` was called, not that the client has noticed: drop and go_silent only post their
  // work to the socket's executor.
  auto c = impl.find(room, identity);
  if (!c || !c->session) return false;
  act(*c->session);
  return true;
}

}  // namespace

// This only asks. The room's record changes when the participant answers with its own Mute
// request, which Impl::received passes to set_muted.
bool MediaServer::request_mute(const std::string& room, const std::string& identity, const std::string& track_sid,
                               bool muted) {
  return send_to(room, identity, message_of<lp::SignalResponse::Mute>(lp::MuteTrackRequest{track_sid, muted}));
}

bool MediaServer::send_leave(const std::string& room, const std::string& identity, lp::LeaveRequest::Action action,
                             lp::DisconnectReason reason) {
  // The sid is looked up first because it is needed after the message has gone. Only the
  // Disconnect action takes the participant out of the room; with the others its record and
  // connection stay, so it can still resume.
  auto sid = impl_->rooms.sid_of(room, identity);
  if (!sid || !send_to(room, identity, leave_of(action, reason))) return false;
  if (action == lp::LeaveRequest::Action::Disconnect) {
    {
      std::lock_guard lock(impl_->mutex);
      // While the sid is in `departing`, resume refuses it, and session_ended calls retire for it
      // instead of signal_lost. retire takes the mark away again.
      impl_->departing.insert(*sid);
    }
    // This runs after the lock is released, because telling the others goes through connection_of,
    // which takes the same mutex.
    impl_->remove_from_room(*sid);
  }
  return true;
}

std::optional<std::string> MediaServer::refresh_token(const std::string& room, const std::string& identity) {
  // The counter is shared by every MediaServer in the process and gives each token its own id:
  // "refresh-1", then "refresh-2". Two tokens made for the same participant in the same moment
  // therefore still differ.
  static std::atomic<uint64_t> serial{0};
  auto info = participant(room, identity);
  if (!info) return std::nullopt;
  std::string fresh = sign_access_token(
      {.room = room, .identity = identity, .name = info->name, .id = "refresh-" + std::to_string(++serial)},
      impl_->options.credentials);
  // A token that could not be sent is not returned, though its serial number is used up.
  if (!send_to(room, identity, message_of<lp::SignalResponse::RefreshToken>(fresh))) return std::nullopt;
  return fresh;
}

bool MediaServer::send_speakers(const std::string& room, const std::vector<Speaker>& speakers) {
  auto infos = by_sid<lp::SpeakerInfo>(impl_->rooms, room, speakers, [](const std::string& sid, const Speaker& s) {
    return lp::SpeakerInfo{sid, s.level, s.active};
  });
  if (infos) broadcast(room, message_of<lp::SignalResponse::SpeakersChanged>(lp::SpeakersChanged{std::move(*infos)}));
  // True says that every named speaker was in the room, not that anybody received the message.
  return infos.has_value();
}

bool MediaServer::send_connection_quality(const std::string& room, const std::vector<Quality>& qualities) {
  auto infos = by_sid<lp::ConnectionQualityInfo>(impl_->rooms, room, qualities, [](const std::string& sid, const Quality& q) {
    return lp::ConnectionQualityInfo{sid, q.quality, q.score};
  });
  // As with speakers, one identity that is not in the room holds back the whole update.
  if (infos)
    broadcast(room, message_of<lp::SignalResponse::ConnectionQuality>(lp::ConnectionQualityUpdate{std::move(*infos)}));
  return infos.has_value();
}

bool MediaServer::send_stream_state(const std::string& room, const std::string& to, const std::string& publisher,
                                    const std::string& track_sid, lp::StreamState state) {
  // The message names the publisher by sid but goes to `to` alone. The track sid is passed on
  // unchecked, so a test can name a track that the publisher does not have.
  auto publisher_sid = impl_->rooms.sid_of(room, publisher);
  if (!publisher_sid) return false;
  lp::StreamStateUpdate update;
  update.stream_states.push_back(lp::StreamStateInfo{*publisher_sid, track_sid, state});
  return send_to(room, to, message_of<lp::SignalResponse::StreamStateUpdate>(std::move(update)));
}

void MediaServer::send_room_update(const std::string& room, const std::string& metadata) {
  lp::RoomUpdate update;
  // The registry is changed first, and the broadcast carries the record that this call returns.
  update.room = impl_->rooms.set_room_metadata(room, metadata);
  broadcast(room, message_of<lp::SignalResponse::RoomUpdate>(std::move(update)));
}

bool MediaServer::send_subscribed_quality(const std::string& room, const std::string& publisher,
                                          const std::string& track_sid,
                                          const std::vector<lp::SubscribedQuality>& qualities) {
  // The list goes to the publisher exactly as given; impl_->dynacast is neither asked nor changed.
  lp::SubscribedQualityUpdate update;
  update.track_sid = track_sid;
  update.subscribed_qualities = qualities;
  return send_to(room, publisher, message_of<lp::SignalResponse::SubscribedQualityUpdate>(std::move(update)));
}

bool MediaServer::set_permission(const std::string& room, const std::string& identity,
                                 const lp::ParticipantPermission& permission) {
  return change_participant(*impl_, room, identity,
                            [&](const std::string& sid) { return impl_->rooms.set_permission(sid, permission); });
}

bool MediaServer::update_participant(const std::string& room, const std::string& identity,
                                     const lp::UpdateParticipantMetadata& update) {
  // This is the same registry call that a participant's own UpdateMetadata request reaches in
  // Impl::received, so both ways of changing the record follow the same rules.
  return change_participant(*impl_, room, identity,
                            [&](const std::string& sid) { return impl_->rooms.update_metadata(sid, update); });
}

bool MediaServer::move_participant(const std::string& room, const std::string& identity, const std::string& new_room) {
  auto sid = impl_->rooms.sid_of(room, identity);
  if (!sid) return false;
  // The old room's members and the old record must be read before the move, because afterwards
  // others(*sid) answers for the new room. Say A moves from a room with B to one with C: B hears
  // that A is Disconnected, A gets RoomMoved listing C, and C gets A's new record.
  auto others = impl_->rooms.others(*sid);
  auto before = impl_->rooms.info(*sid);
  auto info = impl_->rooms.move(*sid, new_room);
  if (!info || !before) return false;
  // The old room is told with a copy of the earlier record, marked Disconnected. The participant
  // itself is not disconnected: it keeps its sid and its signal session.
  lp::ParticipantInfo gone = *before;
  gone.state = lp::ParticipantInfo::State::Disconnected;
  for (auto& other : others) impl_->send(other, update_of({gone}));
  lp::RoomMovedResponse moved;
  moved.room = impl_->rooms.room_record(new_room);
  // The token names the new room. Impl::opened takes the room from the token's claims, so a later
  // join with it lands there and not in the old room.
  moved.token = sign_access_token({.room = new_room, .identity = identity, .name = info->name}, impl_->options.credentials);
  moved.participant = *info;
  for (auto& other : impl_->rooms.others(*sid))
    if (auto other_info = impl_->rooms.info(other)) moved.other_participants.push_back(*other_info);
  impl_->send(*sid, message_of<lp::SignalResponse::RoomMoved>(std::move(moved)));
  // The new room hears of the participant only after RoomMoved has been handed to the
  // participant's own session.
  for (auto& other : impl_->rooms.others(*sid)) impl_->send(other, update_of({*info}));
  return true;
}

bool MediaServer::drop_signal(const std::string& room, const std::string& identity) {
  // The socket is closed without a close frame, so the client sees a broken connection rather than
  // an orderly end.
  return with_session(*impl_, room, identity, [](auto& session) { session.drop(); });
}

bool MediaServer::silence_signal(const std::string& room, const std::string& identity) {
  // The socket stays open and requests are still read and acted on, but nothing more is written,
  // pongs included.
  return with_session(*impl_, room, identity, [](auto& session) { session.go_silent(); });
}

bool MediaServer::stop_reading_signal(const std::string& room, const std::string& identity) {
  // A read that is already waiting still completes, so one more request may be taken in before
  // reading stops.
  return with_session(*impl_, room, identity, [](auto& session) { session.hold_reads(); });
}

bool MediaServer::fail_peer_connections(const std::string& room, const std::string& identity) {
  auto c = impl_->find(room, identity);
  if (!c) return false;
  // Only the media fails. The signal session and the entry in `connections` stay, so the
  // participant is still in the room and can go on signaling.
  c->media->fail();
  return true;
}

void MediaServer::shift_video_timestamps(uint32_t ticks) { impl_->video_timestamp_shift->add(ticks); }

// Either value also resets the action to Reconnect and clears the reason, undoing an earlier
// refuse_resumes_with. With false, resume still refuses a sid that is unknown or departing, and
// answers with this action.
void MediaServer::refuse_resumes(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_resume = refuse;
  impl_->refusal_action = lp::LeaveRequest::Action::Reconnect;
  impl_->refusal_reason = {};
}

void MediaServer::refuse_resumes_with(lp::LeaveRequest::Action action, lp::DisconnectReason reason) {
  std::lock_guard lock(impl_->mutex);
  // The refusal holds for every later resume until refuse_resumes(false) is called.
  impl_->refuse_resume = true;
  impl_->refusal_action = action;
  impl_->refusal_reason = reason;
}

void MediaServer::refuse_tracks(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  // While this is set, received drops an AddTrack request without any answer, so the client waits
  // in vain for TrackPublished.
  impl_->refuse_tracks = refuse;
}

void MediaServer::answer_resumes_with(std::vector<lp::IceServer> ice_servers,
                                      std::optional<lp::ClientConfiguration> configuration) {
  std::lock_guard lock(impl_->mutex);
  // Each later resume copies this answer, so it stays in force until it is set again. resume fills
  // in last_message_seq itself for each participant.
  impl_->resume_answer.ice_servers = std::move(ice_servers);
  impl_->resume_answer.client_configuration = std::move(configuration);
}

void MediaServer::answer_joins_with(std::vector<lp::IceServer> ice_servers,
                                    std::optional<lp::ClientConfiguration> configuration) {
  std::lock_guard lock(impl_->mutex);
  // Only joins answered from now on see these values; participants already in a room are not told.
  impl_->join_ice_servers = std::move(ice_servers);
  impl_->join_configuration = std::move(configuration);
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
    // Storing the delay and copying the list happen under one lock. opened reads the delay and
    // adds its connection under the same lock, so a participant joining meanwhile either reads the
    // new delay or is in this list.
    std::lock_guard lock(impl_->mutex);
    impl_->answer_delay = delay;
    for (auto& [sid, c] : impl_->connections) all.push_back(c.media);
  }
  for (auto& m : all) m->set_answer_delay(delay);
}

}  // namespace livekit_test

namespace livekit_test {

bool MediaServer::set_link_fault(const std::string& room, const std::string& identity, double loss,
                                 std::chrono::milliseconds delay) {
  auto c = impl_->find(room, identity);
  // False means either that the participant has no connection or that its media did not take the
  // fault.
  return c && c->media->set_link_fault(media::LinkFault{loss, delay});
}

std::optional<MediaServer::VideoWish> MediaServer::video_wish(const std::string& room, const std::string& subscriber,
                                                              const std::string& track_sid) const {
  auto sid = impl_->rooms.sid_of(room, subscriber);
  // Only an unknown subscriber gives nullopt; the track sid goes to dynacast as it is.
  if (!sid) return std::nullopt;
  auto wish = impl_->dynacast.wish(*sid, track_sid);
  return VideoWish{wish.disabled, wish.quality};
}

}  // namespace livekit_test
