/*
 * Connects data tracks to the engine in both directions. Incoming binary messages are copied into
 * session events through an observer registered on the channel, while a coroutine takes the local
 * manager's outputs and passes them to the engine's session as signal requests or as frames for
 * the channel's sender. The observer is shared between the channel's callbacks and the object
 * handed to the sender, which is how a bytes-sent callback can be installed after registration.
 * The coroutine ends on the close signal or when the outputs run out.
 */
#include "data_track/engine_link.h"

#include <fmt/format.h>

#include "rtc_engine/rtc_engine.h"
#include "rtc_engine/rtc_session.h"
#include "webrtc_bridge/data_channel.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"

namespace livekit::data_track {

namespace asio = boost::asio;
namespace lp = livekit_protocol;
using rtc_engine::SessionEvent;

namespace {

constexpr std::string_view kSessionTarget = "livekit::rtc_engine::rtc_session";

// Runs on the library's signaling thread: takes no lock of ours beyond the callback slot
// and never blocks, it only copies the bytes into the unbounded event channel.
class DataTrackChannel final : public rtc_engine::SendChannel {
 public:
  // `events` and `on_state` are set before registration and not replaced afterwards; `on_sent` can
  // change while callbacks arrive, so `mutex` guards it.
  struct Observer final : webrtc_bridge::data_channel::ffi::DataChannelObserver {
    Observer(zorv_rt::mpsc::WeakUnboundedSender<SessionEvent> e, std::function<void()> s)
        : events(std::move(e)), on_state(std::move(s)) {}
    zorv_rt::mpsc::WeakUnboundedSender<SessionEvent> events;
    std::function<void()> on_state;
    std::mutex mutex;
    std::function<void(uint64_t)> on_sent;

    void on_message(std::span<const uint8_t> data, bool binary) override {
      if (!binary) {
        zorv_rt::logger(kSessionTarget)->error("Received non-binary message");
        return;
      }
      // The weak sender does not keep the event channel open by itself; once it can no longer be
      // upgraded, messages are dropped silently.
      auto tx = events.upgrade();
      if (!tx) return;
      EngineRemoteInput input = engine_input::PacketReceived{std::vector<uint8_t>(data.begin(), data.end())};
      (void)tx->send(SessionEvent{SessionEvent::RemoteDataTrackInput{std::move(input)}});
    }
    void on_state_change(livekit_ffi::DataState) override {
      // The new state is not passed on, so the callback has to look it up if it needs it.
      if (on_state) on_state();
    }
    void on_buffered_amount_change(uint64_t sent) override {
      std::function<void(uint64_t)> cb;
      {
        // The callback is copied under the lock and called outside it, so it may itself call
        // on_bytes_sent without deadlocking on this non-recursive mutex.
        std::lock_guard lock(mutex);
        cb = on_sent;
      }
      if (cb) cb(sent);
    }
  };

  DataTrackChannel(std::shared_ptr<livekit_ffi::DataChannel> channel, std::shared_ptr<Observer> observer)
      : channel_(std::move(channel)), observer_(std::move(observer)) {
    // The wrapper gets a shared reference and this object keeps another, so on_bytes_sent reaches
    // the same observer that the channel calls.
    channel_->register_observer(std::make_unique<webrtc_bridge::data_channel::ffi::DataChannelObserverWrapper>(observer_));
  }
  std::string label() const override { return channel_->label(); }
  bool send(const rtc_engine::Packet& packet) override { return channel_->send(std::span<const uint8_t>(packet), true); }
  void on_bytes_sent(std::function<void(uint64_t)> callback) override {
    std::lock_guard lock(observer_->mutex);
    observer_->on_sent = std::move(callback);
  }

 private:
  std::shared_ptr<livekit_ffi::DataChannel> channel_;
  std::shared_ptr<Observer> observer_;
};

}  // namespace

std::shared_ptr<rtc_engine::SendChannel> attach_data_track_channel(
    std::shared_ptr<livekit_ffi::DataChannel> channel, zorv_rt::mpsc::WeakUnboundedSender<SessionEvent> events,
    std::function<void()> on_state) {
  auto observer = std::make_shared<DataTrackChannel::Observer>(std::move(events), std::move(on_state));
  return std::make_shared<DataTrackChannel>(std::move(channel), std::move(observer));
}

// Failures here are logged or ignored, not returned, so the caller goes on to the next output
// either way.
asio::awaitable<void> send_local_output(rtc_engine::RtcSession& session, LocalOutput output) {
  auto log = zorv_rt::logger(kSessionTarget);
  if (auto* publish = std::get_if<local_output::PublishRequest>(&output)) {
    auto open = co_await session.ensure_publisher_connected(session.data_track_channel());
    // A transport that fails to open does not stop the publication: the request below is still
    // sent.
    if (!open) log->error("Failed to open data track publish transport: {}", open.error().to_string());
    auto request = publish_request(*publish);
    co_await session.send_request(std::move(request));
  } else if (auto* unpublish = std::get_if<local_output::UnpublishRequest>(&output)) {
    auto request = unpublish_request(unpublish->handle);
    co_await session.send_request(std::move(request));
  } else if (auto* frame = std::get_if<local_output::FramePackets>(&output)) {
    if (frame->packets.empty()) co_return;
    auto sender = session.data_track_sender();
    // Without a sender the frame is dropped, not kept for later.
    if (!sender) co_return;
    // Taken before the move below, because the trace message needs the size of the new frame.
    const std::size_t count = frame->packets.size();
    // Queueing a frame may push out an older one, which comes back here only to be measured for
    // the log.
    if (auto displaced = sender->send(std::move(frame->packets))) {
      std::size_t bytes = 0;
      for (auto& p : *displaced) bytes += p.size();
      log->trace("evicted oldest queued data-track frame ({} packets / {} total bytes) in favor of newer {}-packet frame",
                 displaced->size(), bytes, count);
    }
  }
}

asio::awaitable<void> local_data_track_task(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                            zorv_rt::mpsc::Receiver<LocalOutput> outputs,
                                            zorv_rt::mpsc::Sender<LocalInput> manager,
                                            zorv_rt::watch::Receiver<bool> close) {
  for (;;) {
    // The result's index follows the argument order: 0 is the close signal, 1 an output.
    auto ready = co_await zorv_rt::select(close, outputs);
    if (ready.index() == 0) {
      // Stop reading first: a manager waiting for room in the outputs is released, and so
      // can take its shutdown input.
      { auto gone = std::move(outputs); }
      LocalInput shutdown{local_input::Shutdown{}};
      (void)co_await manager.send(std::move(shutdown));
      co_return;
    }
    auto& output = std::get<1>(ready);
    if (!output) co_return;  // the manager is gone
    // Asked again for each output, so one that waited in the queue goes to the session current
    // when it is taken. The send is awaited before the next read, which keeps outputs in order.
    auto session = co_await engine->session();
    if (!session) continue;  // the engine is closed: dropped
    co_await send_local_output(**session, std::move(*output));
  }
}

}  // namespace livekit::data_track
