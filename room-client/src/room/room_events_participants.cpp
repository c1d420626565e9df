// The room's handling of participants, their tracks, speakers and connection quality.
#include "room/room.h"
#include "zorv_rt/log.h"

namespace livekit::room {
namespace {
auto log() { return zorv_rt::logger("livekit::room"); }
}  // namespace

void Room::on_engine_event(E::ParticipantUpdate& e) { handle_participant_update(e.updates); }
void Room::on_engine_event(E::MediaTrack&) {
  log()->debug("remote media track received; no participant track support yet");
}
void Room::on_engine_event(E::TrackMuted&) {}
void Room::on_engine_event(E::SubscribedQualityUpdate&) {}
void Room::on_engine_event(E::RefreshPublishingLayers&) {}
void Room::on_engine_event(E::LocalTrackSubscribed&) {}
void Room::on_engine_event(E::SpeakersChanged&) {}
void Room::on_engine_event(E::ConnectionQuality&) {}

}  // namespace livekit::room
