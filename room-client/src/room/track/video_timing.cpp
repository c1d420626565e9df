/*
 * Hands the timing of video frames from the packet trailer handler to a broadcast channel. Each
 * factory wraps a forwarder that owns a sender, and the handler's callback passes its record
 * straight on to that sender.
 */
#include "room/track/video_timing.h"

namespace livekit::room::track {
namespace pt = webrtc_bridge::packet_trailer;
namespace {

class PublishForwarder : public pt::VideoPublishTimingObserver {
 public:
  explicit PublishForwarder(VideoTimingSender sender) : sender_(std::move(sender)) {}
  // A failed send is ignored: the record is lost and the caller hears nothing of it.
  void on_publish_timing(VideoTimingRecord record) override { (void)sender_.send(record); }

 private:
  VideoTimingSender sender_;
};

class SubscribeForwarder : public pt::VideoSubscribeTimingObserver {
 public:
  explicit SubscribeForwarder(VideoTimingSender sender) : sender_(std::move(sender)) {}
  void on_subscribe_timing(VideoTimingRecord record) override { (void)sender_.send(record); }

 private:
  VideoTimingSender sender_;
};

}  // namespace

// The wrapper shares ownership of the forwarder, so the sender inside lives at least as long as
// the wrapper.
std::unique_ptr<pt::ffi::VideoPublishTimingObserverWrapper> forward_publish_timing(VideoTimingSender sender) {
  return std::make_unique<pt::ffi::VideoPublishTimingObserverWrapper>(
      pt::ffi::VideoPublishTimingObserverWrapper{std::make_shared<PublishForwarder>(std::move(sender))});
}

std::unique_ptr<pt::ffi::VideoSubscribeTimingObserverWrapper> forward_subscribe_timing(VideoTimingSender sender) {
  return std::make_unique<pt::ffi::VideoSubscribeTimingObserverWrapper>(
      pt::ffi::VideoSubscribeTimingObserverWrapper{std::make_shared<SubscribeForwarder>(std::move(sender))});
}

}  // namespace livekit::room::track
