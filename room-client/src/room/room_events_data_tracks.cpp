// The room's data tracks: the hand-over of the engine's inputs to the data-track managers,
// and the room's publish call.
#include "room/room.h"
#include "zorv_rt/log.h"

namespace livekit::room {

void Room::start_data_tracks(Tasks& tasks, zorv_rt::watch::Receiver<bool> close) {
  std::weak_ptr<Room> weak = weak_from_this();
  auto dispatch = [weak](RoomEvent event) {
    if (auto room = weak.lock()) room->dispatcher_.dispatch(event);
  };
  data_tracks_ = RoomDataTracks::start(engine_, std::move(dispatch), std::move(close), DataTrackRoomOptions{},
                                       tasks.handles, live_tasks_);
}

void Room::on_engine_event(E::LocalDataTrackInput& e) {
  if (data_tracks_) data_tracks_->hand_local(e.value);
}

void Room::on_engine_event(E::RemoteDataTrackInput& e) {
  if (data_tracks_) data_tracks_->hand_remote(e.value);
}

boost::asio::awaitable<data_track::PublishResult> Room::publish_data_track(data_track::DataTrackOptions options) {
  if (!data_tracks_)
    co_return std::unexpected(data_track::PublishError{data_track::PublishError::Kind::Closed, {}});
  co_return co_await data_tracks_->publish(std::move(options));
}

std::shared_ptr<data_track::RemoteTrackStats> Room::data_track_stats() const {
  return data_tracks_ ? data_tracks_->stats() : nullptr;
}

}  // namespace livekit::room
