/*
 * Passes library video callbacks to the engine's observer and ties sinks to a track. The library
 * keeps only a raw pointer to a sink, so the track holds a shared reference from add_sink until
 * remove_sink or its own destruction. One mutex keeps that list and the library's registrations in
 * step.
 */
#include "livekit_ffi/video_sink.h"

#include <algorithm>

#include "livekit_ffi/media_stream.h"
#include "webrtc_bridge/ffi_guard.h"
#include "livekit_ffi/video_frame.h"

namespace livekit_ffi {

void NativeVideoSink::OnFrame(const webrtc::VideoFrame& frame) {
  observer_->on_frame(std::make_unique<VideoFrame>(frame));
}

void NativeVideoSink::OnDiscardedFrame() { observer_->on_discarded_frame(); }

void NativeVideoSink::OnConstraintsChanged(const webrtc::VideoTrackSourceConstraints& constraints) {
  // The has_ flags tell an absent limit from a real 0, since both arrive with the value 0.
  observer_->on_constraints_changed({.has_min_fps = constraints.min_fps.has_value(),
                                     .min_fps = constraints.min_fps.value_or(0),
                                     .has_max_fps = constraints.max_fps.has_value(),
                                     .max_fps = constraints.max_fps.value_or(0)});
}

std::shared_ptr<NativeVideoSink> new_native_video_sink(
    std::unique_ptr<webrtc_bridge::video_track::ffi::VideoSinkWrapper> observer) {
  return std::make_shared<NativeVideoSink>(std::move(observer));
}

VideoTrack::~VideoTrack() {
  std::lock_guard lock(mutex_);
  // Unregistered before the references go, or the library could call a destroyed sink.
  for (auto& sink : sinks_) video_track()->RemoveSink(sink.get());
  sinks_.clear();
}

webrtc::VideoTrackInterface* VideoTrack::video_track() const {
  return static_cast<webrtc::VideoTrackInterface*>(track_.get());
}

void VideoTrack::add_sink(const std::shared_ptr<NativeVideoSink>& sink) {
  webrtc_bridge::deref(sink, "livekit_ffi::NativeVideoSink");
  std::lock_guard lock(mutex_);
  video_track()->AddOrUpdateSink(sink.get(), rtc::VideoSinkWants());
  sinks_.push_back(sink);
}

void VideoTrack::remove_sink(const std::shared_ptr<NativeVideoSink>& sink) {
  std::lock_guard lock(mutex_);
  video_track()->RemoveSink(sink.get());
  // Drops every entry for this sink: adding it twice lists it twice, though the library holds one
  // registration.
  std::erase(sinks_, sink);
}

}  // namespace livekit_ffi
