// The room's handling of data packets, procedure calls, data streams, room information and tokens.
#include "room/room.h"
#include "zorv_rt/log.h"

namespace livekit::room {
namespace {
auto log() { return zorv_rt::logger("livekit::room"); }
}  // namespace

void Room::on_engine_event(E::Data& e) {
  // The sender is the one the server stamped on the packet, never a claim in its payload.
  dispatcher_.dispatch(RoomEvent{RoomEvent::DataReceived{std::move(e.payload), std::move(e.topic), e.kind,
                                                         std::move(e.participant_identity)}});
}
void Room::on_engine_event(E::ChatMessage&) {}
void Room::on_engine_event(E::Transcription&) {}
void Room::on_engine_event(E::SipDTMF&) {}
void Room::on_engine_event(E::RpcRequest&) {}
void Room::on_engine_event(E::RpcResponse&) {}
void Room::on_engine_event(E::RpcAck&) {}
void Room::on_engine_event(E::DataStreamHeader&) {}
void Room::on_engine_event(E::DataStreamChunk&) {}
void Room::on_engine_event(E::DataStreamTrailer&) {}
void Room::on_engine_event(E::DataChannelBufferedAmountLowThresholdChanged&) {}
void Room::on_engine_event(E::RoomUpdate&) {}
void Room::on_engine_event(E::RefreshToken&) {}

}  // namespace livekit::room
