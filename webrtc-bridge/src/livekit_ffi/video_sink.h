/*
 * Adapts the library's sink callbacks to an observer owned by the engine side. The library calls
 * the overrides, and each one makes a single call on the observer.
 */
#pragma once
// A library video sink that forwards every decoded frame to the engine's sink box.
#include <api/video/video_frame.h>
#include <api/video/video_sink_interface.h>

#include <memory>

#include "webrtc_bridge/video_track.h"

namespace livekit_ffi {

class NativeVideoSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit NativeVideoSink(std::unique_ptr<webrtc_bridge::video_track::ffi::VideoSinkWrapper> observer)
      : observer_(std::move(observer)) {}

  void OnFrame(const webrtc::VideoFrame& frame) override;
  void OnDiscardedFrame() override;
  void OnConstraintsChanged(const webrtc::VideoTrackSourceConstraints& constraints) override;

 private:
  // Owned by this sink alone and destroyed with it; the callbacks use it without a null check.
  std::unique_ptr<webrtc_bridge::video_track::ffi::VideoSinkWrapper> observer_;
};

std::shared_ptr<NativeVideoSink> new_native_video_sink(
    std::unique_ptr<webrtc_bridge::video_track::ffi::VideoSinkWrapper> observer);

}  // namespace livekit_ffi
