#pragma once
// The engine-side observers that media protection calls back: frame cryptor states and video
// timing records. Each crosses into the engine in a box; a failure inside the engine's handler
// never returns into the library: it ends the process.
#include <cstdint>
#include <memory>
#include <string>

namespace webrtc_bridge::frame_cryptor {

class RtcFrameCryptorObserver {
 public:
  virtual ~RtcFrameCryptorObserver() = default;
  // `state` is a FrameCryptionState number, 0 to 6.
  virtual void on_state_change(std::string participant_id, int32_t state) = 0;
};

namespace ffi {
struct RtcFrameCryptorObserverWrapper {
  std::shared_ptr<RtcFrameCryptorObserver> observer;
};
// Called on the signaling thread.
void on_frame_cryption_state_change(const RtcFrameCryptorObserverWrapper& box, std::string participant_id,
                                    int32_t state) noexcept;
void frame_cryptor_observer_box_drop(std::unique_ptr<RtcFrameCryptorObserverWrapper> box) noexcept;
}  // namespace ffi

}  // namespace webrtc_bridge::frame_cryptor

namespace webrtc_bridge::packet_trailer {

struct VideoTimingRecord {
  uint32_t stage = 0;
  int64_t time = 0;  // wall clock, microseconds since the Unix epoch
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
  bool operator==(const VideoTimingRecord&) const = default;
};

class VideoPublishTimingObserver {
 public:
  virtual ~VideoPublishTimingObserver() = default;
  virtual void on_publish_timing(VideoTimingRecord record) = 0;
};

class VideoSubscribeTimingObserver {
 public:
  virtual ~VideoSubscribeTimingObserver() = default;
  virtual void on_subscribe_timing(VideoTimingRecord record) = 0;
};

namespace ffi {
struct VideoPublishTimingObserverWrapper {
  std::shared_ptr<VideoPublishTimingObserver> observer;
};
struct VideoSubscribeTimingObserverWrapper {
  std::shared_ptr<VideoSubscribeTimingObserver> observer;
};
void on_publish_timing(const VideoPublishTimingObserverWrapper& box, VideoTimingRecord record) noexcept;
void on_subscribe_timing(const VideoSubscribeTimingObserverWrapper& box, VideoTimingRecord record) noexcept;
void publish_timing_observer_box_drop(std::unique_ptr<VideoPublishTimingObserverWrapper> box) noexcept;
void subscribe_timing_observer_box_drop(std::unique_ptr<VideoSubscribeTimingObserverWrapper> box) noexcept;
}  // namespace ffi

}  // namespace webrtc_bridge::packet_trailer
