/*
 * Runs the room's data tracks as four tasks joined by bounded queues: a local and a remote
 * manager, and beside each a task that acts on its outputs. Once started, engine events are fed in
 * without waiting, so the room task is not held up, while publishing and listing tracks are
 * coroutines that may wait for the local manager. Remote outputs become either subscription
 * requests to the server or room events. Each manager holds a sender to its own input queue, so
 * that queue does not close by itself; after the close signal an explicit Shutdown input ends the
 * manager.
 */
#include "room/room_data_tracks.h"

#include "room/room_event.h"
#include "rtc_engine/rtc_engine.h"
#include "rtc_engine/data_track_transport.h"
#include "rtc_engine/rtc_session.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"

namespace livekit::room {

namespace asio = boost::asio;
namespace dt = livekit::data_track;

namespace {

// Keeps the room's count of running tasks true however the task ends.
asio::awaitable<void> counted(std::shared_ptr<std::atomic<int>> live, asio::awaitable<void> task) {
  // Built before the first suspension, so the count also drops when the awaited task throws. It
  // shares ownership of the counter, which therefore outlives whoever started the task.
  struct Guard {
    std::shared_ptr<std::atomic<int>> live;
    ~Guard() { live->fetch_sub(1); }
  } guard{std::move(live)};
  co_await std::move(task);
}

}  // namespace

std::shared_ptr<RoomDataTracks> RoomDataTracks::start(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                      std::function<void(RoomEvent)> dispatch,
                                                      zorv_rt::watch::Receiver<bool> close,
                                                      DataTrackRoomOptions options,
                                                      std::vector<zorv_rt::JoinHandle<void>>& handles,
                                                      std::shared_ptr<std::atomic<int>> live) {
  auto [local_tx, local_rx] = zorv_rt::mpsc::channel<dt::LocalInput>(kChannelSize);
  auto [remote_tx, remote_rx] = zorv_rt::mpsc::channel<dt::RemoteInput>(kChannelSize);
  auto [local_out_tx, local_out_rx] = zorv_rt::mpsc::channel<dt::LocalOutput>(kChannelSize);
  auto [remote_out_tx, remote_out_rx] = zorv_rt::mpsc::channel<dt::RemoteOutput>(kChannelSize);
  std::shared_ptr<RoomDataTracks> tracks(new RoomDataTracks(local_tx, remote_tx));
  // The same stats object goes to the remote manager inside the options and stays in stats_, so
  // packets dropped in hand_remote are counted together with the manager's own figures. This must
  // come before options.remote is moved into its task.
  if (!options.remote.stats) options.remote.stats = std::make_shared<dt::RemoteTrackStats>();
  tracks->stats_ = options.remote.stats;

  // Takes the runtime the caller is running on, so start has to be called from inside one.
  auto rt = zorv_rt::Handle::current();
  // Raised before any task is spawned, so one that ends at once cannot push the count below zero.
  // The number must match the tasks spawned below, each of which takes one off.
  live->fetch_add(4);
  handles.push_back(rt.spawn(counted(live, dt::run_local_manager(std::move(options.local), std::move(local_rx), local_tx,
                                                                 std::move(local_out_tx))),
                             "local data tracks"));
  // On the close signal the local manager is told to shut down.
  auto shutdown = [local_tx] {
    hand_over(local_tx, dt::LocalInput{dt::local_input::Shutdown{}}, false);
  };
  handles.push_back(rt.spawn(counted(live, rtc_engine::local_data_track_task(engine, std::move(local_out_rx),
                                                                             std::move(shutdown), close)),
                             "data track publish"));
  handles.push_back(rt.spawn(counted(live, dt::run_remote_manager(std::move(options.remote), std::move(remote_rx),
                                                                  remote_tx, std::move(remote_out_tx))),
                             "remote data tracks"));
  // The last task takes engine and dispatch by move; the publish task above had to copy engine
  // because it is still needed here.
  handles.push_back(rt.spawn(counted(live, remote_data_track_task(std::move(engine), std::move(dispatch),
                                                                  std::move(remote_out_rx), remote_tx, close)),
                             "remote data track task"));
  return tracks;
}

// Delivers an input without making the caller wait. With a free slot it is queued at once; with a
// full queue it is discarded if may_drop is set, and otherwise a detached task waits for room and
// sends it.
template <class Input>
void RoomDataTracks::hand_over(const zorv_rt::mpsc::Sender<Input>& to, Input input, bool may_drop) {
  // A failed try_send gives the input back inside its error, and the waiting task below takes it
  // from there. The original variable has been moved from by then.
  auto sent = to.try_send(std::move(input));
  if (sent || sent.error().kind == zorv_rt::TrySendError<Input>::Kind::closed) return;  // gone: dropped
  if (may_drop) return;  // a packet of a lossy track behind a full queue
  // The room task must not wait; an answer of the server must not be lost either.
  zorv_rt::Handle::current()
      .spawn(
          [](zorv_rt::mpsc::Sender<Input> tx, Input value) -> asio::awaitable<void> {
            (void)co_await tx.send(std::move(value));
          }(to, std::move(sent.error().value)),
          "data track hand-over")
      .detach();
}

// The input arrives type-erased, and a value of another type is ignored. A match is moved out of
// the caller's any, so it can be handed over only once.
void RoomDataTracks::hand_local(std::any& value) {
  auto* input = std::any_cast<dt::EngineLocalInput>(&value);
  if (!input) return;
  hand_over(local_, dt::LocalInput{dt::local_input::FromEngine{std::move(*input)}}, false);
}

void RoomDataTracks::hand_remote(std::any& value) {
  auto* input = std::any_cast<dt::EngineRemoteInput>(&value);
  if (!input) return;
  const bool packet = std::holds_alternative<dt::engine_input::PacketReceived>(*input);
  // Checked before trying to send so that the drop can be counted. Inputs other than packets skip
  // this check even with no capacity left, and hand_over then waits on their behalf.
  if (packet && remote_.capacity_left() == 0) {
    ++stats_->packets_dropped;  // a lossy track's packet behind a full queue
    return;
  }
  hand_over(remote_, dt::RemoteInput{dt::remote_input::FromEngine{std::move(*input)}}, packet);
}

// Both managers must hear of a restart, so neither message may be dropped on a full queue.
void RoomDataTracks::engine_restarted() {
  hand_over(local_, dt::LocalInput{dt::local_input::EngineRestarted{}}, false);
  hand_over(remote_, dt::RemoteInput{dt::remote_input::EngineRestarted{}}, false);
}

asio::awaitable<dt::PublishResult> RoomDataTracks::publish(dt::DataTrackOptions options) const {
  co_return co_await dt::publish_data_track(local_, std::move(options));
}

// Asks the local manager through its input queue, with a one-shot channel for the reply, so the
// list is read by the task that owns it and needs no lock. An empty result means either no tracks
// or a manager that has ended.
asio::awaitable<std::vector<livekit_protocol::DataTrackInfo>> RoomDataTracks::published_tracks() const {
  auto [reply_tx, reply_rx] = zorv_rt::oneshot::channel<std::vector<livekit_protocol::DataTrackInfo>>();
  dt::LocalInput query{dt::local_input::PublishedTracks{std::move(reply_tx)}};
  auto sent = co_await local_.send(std::move(query));
  if (!sent) co_return std::vector<livekit_protocol::DataTrackInfo>{};
  // The manager can end after the query was queued; the reply sender is then destroyed and this
  // yields nothing.
  auto answer = co_await reply_rx.recv();
  if (!answer) co_return std::vector<livekit_protocol::DataTrackInfo>{};
  co_return std::move(*answer);
}

asio::awaitable<void> RoomDataTracks::remote_data_track_task(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                             std::function<void(RoomEvent)> dispatch,
                                                             zorv_rt::mpsc::Receiver<dt::RemoteOutput> outputs,
                                                             zorv_rt::mpsc::Sender<dt::RemoteInput> manager,
                                                             zorv_rt::watch::Receiver<bool> close) {
  bool outputs_open = true;
  for (;;) {
    // A closed queue would be ready at once on every pass and make the loop spin. After the first
    // empty output the gate shuts it out, leaving only the close signal to wait for.
    auto gated = zorv_rt::when(outputs_open, outputs);
    auto ready = co_await zorv_rt::select(close, gated);
    if (ready.index() == 0) break;
    auto& output = std::get<1>(ready);
    if (!output) {
      outputs_open = false;
      continue;
    }
    if (auto* update = std::get_if<dt::remote_output::SubscriptionUpdate>(&*output)) {
      // The session is looked up for each update and not kept across passes. When there is none,
      // this update is skipped and the loop goes on.
      auto session = co_await engine->session();
      if (!session) continue;
      auto request = dt::subscription_request(update->sid, update->subscribe);
      co_await (*session)->send_request(std::move(request));
    } else if (auto* published = std::get_if<dt::remote_output::TrackPublished>(&*output)) {
      dispatch(RoomEvent{RoomEvent::DataTrackPublished{std::move(published->track)}});
    } else if (auto* unpublished = std::get_if<dt::remote_output::TrackUnpublished>(&*output)) {
      dispatch(RoomEvent{RoomEvent::DataTrackUnpublished{std::move(unpublished->sid)}});
    }
  }
  // Stop reading first, so a manager waiting for room in its outputs can take the shutdown.
  { auto gone = std::move(outputs); }
  // Waiting is fine here, as this task has nothing left to do. A failed send means the manager is
  // already gone, so the result is ignored.
  dt::RemoteInput shutdown{dt::remote_input::Shutdown{}};
  (void)co_await manager.send(std::move(shutdown));
}

}  // namespace livekit::room
