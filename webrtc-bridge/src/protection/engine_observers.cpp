/*
 * Carries frame cryptor states and video timing records into the engine's observers, and releases
 * the boxes that hold those observers. Every entry point runs its work through guarded, which
 * turns an exception into a panic naming that entry point. A box with no observer in it is
 * accepted, and the event is dropped.
 */
#include "protection/engine_observers.h"

#include "zorv_rt/check.h"

namespace {

template <class F>
void guarded(const char* label, F&& body) noexcept {
  // An exception that reached the noexcept boundary would end the process through std::terminate,
  // without the label that tells which callback failed.
  try {
    body();
  } catch (...) {
    ZORV_PANIC(std::string("panic in ffi function ") + label + ", aborting.");
  }
}

}  // namespace

namespace webrtc_bridge::frame_cryptor::ffi {

void on_frame_cryption_state_change(const RtcFrameCryptorObserverWrapper& box, std::string participant_id,
                                    int32_t state) noexcept {
  guarded("webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper::on_frame_cryption_state_change",
          [&] {
            if (box.observer) box.observer->on_state_change(std::move(participant_id), state);
          });
}

void frame_cryptor_observer_box_drop(std::unique_ptr<RtcFrameCryptorObserverWrapper> box) noexcept {
  guarded("<webrtc_bridge::frame_cryptor::ffi::RtcFrameCryptorObserverWrapper as Drop>::drop",
          [&] { box.reset(); });
}

}  // namespace webrtc_bridge::frame_cryptor::ffi

namespace webrtc_bridge::packet_trailer::ffi {

void on_publish_timing(const VideoPublishTimingObserverWrapper& box, VideoTimingRecord record) noexcept {
  guarded("webrtc_bridge::packet_trailer::ffi::VideoPublishTimingObserverWrapper::on_publish_timing", [&] {
    if (box.observer) box.observer->on_publish_timing(record);
  });
}

void on_subscribe_timing(const VideoSubscribeTimingObserverWrapper& box, VideoTimingRecord record) noexcept {
  guarded("webrtc_bridge::packet_trailer::ffi::VideoSubscribeTimingObserverWrapper::on_subscribe_timing", [&] {
    if (box.observer) box.observer->on_subscribe_timing(record);
  });
}

void publish_timing_observer_box_drop(std::unique_ptr<VideoPublishTimingObserverWrapper> box) noexcept {
  guarded("<webrtc_bridge::packet_trailer::ffi::VideoPublishTimingObserverWrapper as Drop>::drop",
          [&] { box.reset(); });
}

void subscribe_timing_observer_box_drop(std::unique_ptr<VideoSubscribeTimingObserverWrapper> box) noexcept {
  guarded("<webrtc_bridge::packet_trailer::ffi::VideoSubscribeTimingObserverWrapper as Drop>::drop",
          [&] { box.reset(); });
}

}  // namespace webrtc_bridge::packet_trailer::ffi
