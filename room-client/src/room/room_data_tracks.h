#pragma once
// The room's data tracks: the local and remote managers, the channels into them, and the
// tasks that carry their outputs to the engine and to the room's subscribers.
#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "data_track/local_manager.h"
#include "data_track/remote_manager.h"
#include "zorv_rt/task.h"
#include "zorv_rt/watch.h"

namespace livekit::rtc_engine {
class RtcEngine;
}

namespace livekit::room {

struct RoomEvent;

struct DataTrackRoomOptions {
  data_track::LocalManagerOptions local;
  data_track::RemoteManagerOptions remote;
};

class RoomDataTracks {
 public:
  // Both managers' input channels and the remote manager's output channel hold this many.
  static constexpr std::size_t kChannelSize = 512;

  // Starts the two managers, the engine's publish transport task and the task that turns
  // the remote manager's outputs into subscription requests and room events. Every task
  // ends on the close signal.
  static std::shared_ptr<RoomDataTracks> start(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                               std::function<void(RoomEvent)> dispatch,
                                               zorv_rt::watch::Receiver<bool> close, DataTrackRoomOptions options,
                                               std::vector<zorv_rt::JoinHandle<void>>& handles,
                                               std::shared_ptr<std::atomic<int>> live_tasks);

  // Hand-overs of the engine's inputs. A value that is not a data-track input is dropped.
  void hand_local(std::any& value);
  void hand_remote(std::any& value);
  // A restart: the new server session knows none of our publications or subscriptions.
  void engine_restarted();

  boost::asio::awaitable<data_track::PublishResult> publish(data_track::DataTrackOptions options) const;
  // Our published tracks, for the server after a resume; empty when the manager is gone.
  boost::asio::awaitable<std::vector<livekit_protocol::DataTrackInfo>> published_tracks() const;

  const std::shared_ptr<data_track::RemoteTrackStats>& stats() const { return stats_; }

  // The remote manager's outputs, one at a time, until the close signal.
  static boost::asio::awaitable<void> remote_data_track_task(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                             std::function<void(RoomEvent)> dispatch,
                                                             zorv_rt::mpsc::Receiver<data_track::RemoteOutput> outputs,
                                                             zorv_rt::mpsc::Sender<data_track::RemoteInput> manager,
                                                             zorv_rt::watch::Receiver<bool> close);

 private:
  RoomDataTracks(zorv_rt::mpsc::Sender<data_track::LocalInput> local, zorv_rt::mpsc::Sender<data_track::RemoteInput> remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}
  template <class Input>
  static void hand_over(const zorv_rt::mpsc::Sender<Input>& to, Input input, bool may_drop);

  zorv_rt::mpsc::Sender<data_track::LocalInput> local_;
  zorv_rt::mpsc::Sender<data_track::RemoteInput> remote_;
  std::shared_ptr<data_track::RemoteTrackStats> stats_;
};

}  // namespace livekit::room
