#pragma once
// The local data-track manager: our publications. It hands out publication handles, asks the
// server to publish and unpublish, answers the room's queries, and gives each published track
// a handle through which the application pushes frames, cut into packets on the way.
//
// Its outputs (requests for the server and the packets of each frame) go, in order, to the
// engine's data-track publish transport.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "data_track/inputs.h"
#include "zorv_rt/clock.h"
#include "zorv_rt/mpsc_bounded.h"
#include "zorv_rt/oneshot.h"

namespace livekit::data_track {

namespace local_output = rtc_engine::data_track;
using LocalOutput = rtc_engine::data_track::LocalOutput;

struct LocalTrackState;

// A published data track of ours. Copies share one publication.
class LocalDataTrack {
 public:
  explicit LocalDataTrack(std::shared_ptr<LocalTrackState> state) : state_(std::move(state)) {}
  DataTrackInfo info() const;
  bool is_published() const;
  // Cuts the frame into packets and queues them for the channel; never waits. While the
  // channel is busy a newer frame replaces one not yet sent.
  std::expected<void, PushFrameError> try_push(DataTrackFrame frame) const;
  // Ends the publication; frames pushed afterwards are refused.
  boost::asio::awaitable<void> unpublish() const;

 private:
  std::shared_ptr<LocalTrackState> state_;
};

using PublishResult = std::expected<LocalDataTrack, PublishError>;

namespace local_input {
struct Publish {
  DataTrackOptions options;
  zorv_rt::oneshot::Sender<PublishResult> reply;
};
struct PublishedTracks {
  zorv_rt::oneshot::Sender<std::vector<lp::DataTrackInfo>> reply;
};
struct FromEngine {
  EngineLocalInput input;
};
struct Unpublish {
  Handle handle = 0;
};
struct EngineRestarted {};
struct Shutdown {};
}  // namespace local_input
using LocalInput = std::variant<local_input::Publish, local_input::FromEngine, local_input::PublishedTracks,
                                local_input::Unpublish, local_input::EngineRestarted, local_input::Shutdown>;

struct LocalManagerOptions {
  // Set in an encrypted room: every frame is sealed before it is cut.
  FrameEncryptor encrypt;
  std::chrono::milliseconds publish_timeout{10'000};
  std::size_t max_packet_size = kMaxPacketSize;
  std::size_t max_frame_bytes = 4 * 1024 * 1024;
};

// The manager's task: runs until a shutdown input or the end of its input channel. `inputs`
// is a sender of its own input channel, for the tracks it hands out.
boost::asio::awaitable<void> run_local_manager(LocalManagerOptions options,
                                               zorv_rt::mpsc::Receiver<LocalInput> input_rx,
                                               zorv_rt::mpsc::Sender<LocalInput> inputs,
                                               zorv_rt::mpsc::Sender<LocalOutput> outputs);

// Asks the manager behind `inputs` to publish a track and waits for the outcome.
boost::asio::awaitable<PublishResult> publish_data_track(const zorv_rt::mpsc::Sender<LocalInput>& inputs,
                                                         DataTrackOptions options);

}  // namespace livekit::data_track
