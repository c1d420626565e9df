// The room's side of resume, restart, moves and the end of the connection.
#include "room/room.h"
#include "zorv_rt/log.h"

namespace livekit::room {
namespace {
auto log() { return zorv_rt::logger("livekit::room"); }
}  // namespace

void Room::on_engine_event(E::ParticipantReconcile&) {}
void Room::on_engine_event(E::Resuming&) {
  if (update_connection_state(ConnectionState::Reconnecting)) dispatcher_.dispatch(RoomEvent{RoomEvent::Reconnecting{}});
}
void Room::on_engine_event(E::Resumed&) {
  if (update_connection_state(ConnectionState::Connected)) dispatcher_.dispatch(RoomEvent{RoomEvent::Reconnected{}});
}
void Room::on_engine_event(E::SignalResumed&) {}
void Room::on_engine_event(E::Restarting&) {
  if (update_connection_state(ConnectionState::Reconnecting)) dispatcher_.dispatch(RoomEvent{RoomEvent::Reconnecting{}});
}
void Room::on_engine_event(E::Restarted&) {
  if (data_tracks_) data_tracks_->engine_restarted();
  if (update_connection_state(ConnectionState::Connected)) dispatcher_.dispatch(RoomEvent{RoomEvent::Reconnected{}});
}
void Room::on_engine_event(E::SignalRestarted& e) { handle_restarted(e.join_response); }
void Room::on_engine_event(E::RoomMoved&) {}
void Room::on_engine_event(E::Disconnected& e) {
  log()->info("disconnected from room: {}", rtc_engine::enum_name(e.reason));
}

}  // namespace livekit::room
