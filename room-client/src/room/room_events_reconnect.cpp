// The room's side of resume, restart, moves and the end of the connection. The engine waits
// for the acknowledgements of the stage events before its next step, so the room's view is in
// place by then; they are sent (or dropped) whether or not a room event went out.
#include "room/room.h"
#include "rtc_engine/rtc_session.h"
#include "zorv_rt/log.h"

namespace livekit::room {
namespace {
auto log() { return zorv_rt::logger("livekit::room"); }

void acknowledge(std::optional<rtc_engine::EngineEvent::Ack>& ack) {
  if (ack) (void)std::move(*ack).send(std::monostate{});
  ack.reset();
}
}  // namespace

void Room::on_engine_event(E::ParticipantReconcile& e) { reconcile_participants(e.seen_identities); }

void Room::on_engine_event(E::Resuming& e) {
  if (update_connection_state(ConnectionState::Reconnecting)) dispatcher_.dispatch(RoomEvent{RoomEvent::Reconnecting{}});
  acknowledge(e.tx);
}

void Room::on_engine_event(E::Resumed& e) {
  if (update_connection_state(ConnectionState::Connected)) dispatcher_.dispatch(RoomEvent{RoomEvent::Reconnected{}});
  acknowledge(e.tx);
  start_subscription_permission();
}

void Room::on_engine_event(E::SignalResumed& e) { start_sync_state(std::move(e.tx)); }

void Room::on_engine_event(E::Restarting& e) {
  // The new session joins afresh: everyone else arrives again as new.
  for (const auto& [identity, p] : remote_participants()) handle_participant_disconnected(p);
  if (update_connection_state(ConnectionState::Reconnecting)) dispatcher_.dispatch(RoomEvent{RoomEvent::Reconnecting{}});
  acknowledge(e.tx);
}

void Room::on_engine_event(E::Restarted& e) {
  // The new server session knows none of our data tracks or data-track subscriptions.
  if (data_tracks_) data_tracks_->engine_restarted();
  acknowledge(e.tx);
  // Connected again only once every local track is published on the new session.
  start_republish();
}

void Room::on_engine_event(E::SignalRestarted& e) {
  auto& join = e.join_response;
  if (join.participant) {
    if (auto r = Participant::update_info(local_.inner(), Participant(local_), *join.participant); !r)
      log()->warn("ignoring the restarted session's record of this participant: {}", r.error());
  }
  handle_participant_update(join.other_participants);
  if (join.room) {
    update_room_info(*join.room);
  } else {
    log()->warn("restarted session's join response has no room record");
  }
  acknowledge(e.tx);
}

void Room::on_engine_event(E::RoomMoved& e) {
  auto& moved = e.moved;
  // A move names the room moved into and this participant's record there. Without either it
  // is no move: its empty or partial list would disconnect participants whose media and data
  // still arrive, and this participant would keep the old room's sid.
  if (!moved.room || !moved.participant) {
    log()->warn("ignoring a move without {}", moved.room ? "this participant's record" : "the new room's record");
    return;
  }
  if (moved.token.empty()) {
    log()->warn("the move carries no token; keeping the current one");
  } else {
    // Plugins hear of the new token with the address the signal connection now uses.
    std::string url;
    if (auto session = engine_->current_session())
      if (auto signal = session->signal_client()) url = signal->server_url();
    update_token(url, moved.token);
  }
  if (auto r = Participant::update_info(local_.inner(), Participant(local_), *moved.participant); r) {
    dispatcher_.dispatch(RoomEvent{RoomEvent::ParticipantsUpdated{{Participant(local_)}}});
  } else {
    log()->warn("ignoring the moved record of this participant: {}", r.error());
  }
  std::set<std::string> seen;
  for (const auto& p : moved.other_participants) seen.insert(p.identity);
  reconcile_participants(seen);
  handle_participant_update(moved.other_participants);
  update_room_info(*moved.room);
  std::shared_lock lock(info_mutex_);
  dispatcher_.dispatch(RoomEvent{RoomEvent::Moved{info_}});
}

void Room::on_engine_event(E::Disconnected& e) { handle_disconnected(e.reason); }

}  // namespace livekit::room
