// The room's hand-over of data-track inputs to its data-track managers.
#include "room/room.h"
#include "zorv_rt/log.h"

namespace livekit::room {
namespace {
auto log() { return zorv_rt::logger("livekit::room"); }
}  // namespace

void Room::on_engine_event(E::LocalDataTrackInput&) {}
void Room::on_engine_event(E::RemoteDataTrackInput&) {}

}  // namespace livekit::room
