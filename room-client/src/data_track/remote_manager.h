#pragma once
// The remote data-track manager: the data tracks other participants publish. It learns of
// them from participant updates, announces each as published or unpublished, asks the
// server to start or end a subscription while anyone listens, and puts the frames of
// subscribed tracks together again from the packets the "_data_track" channel brings.
#include <atomic>
#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "data_track/inputs.h"
#include "zorv_rt/mpsc_bounded.h"
#include "zorv_rt/oneshot.h"

namespace livekit::data_track {

// Counts of what the manager dropped and delivered, shared with whoever wants to look.
struct RemoteTrackStats {
  std::atomic<std::uint64_t> frames_delivered{0};
  std::atomic<std::uint64_t> packets_dropped{0};  // malformed, unknown handle or undecryptable
};

struct RemoteInputLink;

// The frames of one subscription, in frame order. Dropping it ends the subscription.
class DataTrackSubscription {
 public:
  DataTrackSubscription(std::string sid, std::uint64_t id, zorv_rt::mpsc::Receiver<DataTrackFrame> frames,
                        std::shared_ptr<RemoteInputLink> link);
  DataTrackSubscription(DataTrackSubscription&&) noexcept = default;
  DataTrackSubscription& operator=(DataTrackSubscription&&) noexcept = default;
  ~DataTrackSubscription();
  // The next frame; nullopt once the subscription has ended (track unpublished, room closed).
  boost::asio::awaitable<std::optional<DataTrackFrame>> recv() { return frames_.recv(); }
  zorv_rt::mpsc::Receiver<DataTrackFrame>& frames() { return frames_; }

 private:
  std::string sid_;
  std::uint64_t id_ = 0;
  zorv_rt::mpsc::Receiver<DataTrackFrame> frames_;
  std::shared_ptr<RemoteInputLink> link_;
};

using SubscribeResult = std::expected<DataTrackSubscription, SubscribeError>;

// A data track another participant publishes: its record and the way to the manager.
class RemoteDataTrack {
 public:
  RemoteDataTrack(std::shared_ptr<const DataTrackInfo> info, std::shared_ptr<RemoteInputLink> link)
      : info_(std::move(info)), link_(std::move(link)) {}
  const DataTrackInfo& info() const { return *info_; }
  bool is_published() const;
  // Resolves once the server routes the track's frames to us.
  boost::asio::awaitable<SubscribeResult> subscribe() const;

 private:
  std::shared_ptr<const DataTrackInfo> info_;
  std::shared_ptr<RemoteInputLink> link_;
};

namespace remote_input {
struct Subscribe {
  std::string sid;
  zorv_rt::oneshot::Sender<SubscribeResult> reply;
};
struct FromEngine {
  EngineRemoteInput input;
};
struct Unsubscribe {
  std::string sid;
  std::uint64_t id = 0;
};
struct EngineRestarted {};
struct Shutdown {};
}  // namespace remote_input
using RemoteInput = std::variant<remote_input::Subscribe, remote_input::FromEngine, remote_input::Unsubscribe,
                                 remote_input::EngineRestarted, remote_input::Shutdown>;

namespace remote_output {
struct SubscriptionUpdate {
  std::string sid;
  bool subscribe = false;
};
struct TrackPublished {
  RemoteDataTrack track;
};
struct TrackUnpublished {
  std::string sid;
};
}  // namespace remote_output
using RemoteOutput =
    std::variant<remote_output::SubscriptionUpdate, remote_output::TrackPublished, remote_output::TrackUnpublished>;

struct RemoteManagerOptions {
  // Set in an encrypted room: frames of encrypted tracks are opened with it.
  FrameDecryptor decrypt;
  std::chrono::milliseconds subscribe_timeout{10'000};
  // Frames waiting for a slow reader, per subscription; more are dropped.
  std::size_t subscription_buffer = 64;
  FrameAssembler::Limits limits;
  std::shared_ptr<RemoteTrackStats> stats;
};

boost::asio::awaitable<void> run_remote_manager(RemoteManagerOptions options,
                                                zorv_rt::mpsc::Receiver<RemoteInput> input_rx,
                                                zorv_rt::mpsc::Sender<RemoteInput> inputs,
                                                zorv_rt::mpsc::Sender<RemoteOutput> outputs);

}  // namespace livekit::data_track
