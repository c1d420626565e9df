/*
 * Passes video sink events from the library to the engine's sink, each inside a guard labelled
 * with its entry. Frames are moved through, so the sink owns them.
 */
#include "webrtc_bridge/video_track.h"

#include "livekit_ffi/video_frame.h"
#include "webrtc_bridge/ffi_guard.h"

namespace webrtc_bridge::video_track::ffi {

#define ZORV_VS_WRAPPER "webrtc_bridge::video_track::ffi::VideoSinkWrapper"

VideoSinkWrapper::~VideoSinkWrapper() {
  // Reset here rather than left to the member's destructor, so that if this is the last reference
  // the sink is destroyed inside the guard.
  ffi_entry("<" ZORV_VS_WRAPPER " as Drop>::drop", [&] { sink_.reset(); });
}

void VideoSinkWrapper::on_frame(std::unique_ptr<livekit_ffi::VideoFrame> frame) {
  ffi_entry(ZORV_VS_WRAPPER "::on_frame", [&] { sink_->on_frame(std::move(frame)); });
}

void VideoSinkWrapper::on_discarded_frame() {
  ffi_entry(ZORV_VS_WRAPPER "::on_discarded_frame", [&] { sink_->on_discarded_frame(); });
}

void VideoSinkWrapper::on_constraints_changed(VideoSourceConstraints constraints) {
  ffi_entry(ZORV_VS_WRAPPER "::on_constraints_changed", [&] { sink_->on_constraints_changed(constraints); });
}

}  // namespace webrtc_bridge::video_track::ffi
