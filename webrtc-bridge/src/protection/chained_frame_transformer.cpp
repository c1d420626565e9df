/*
 * Joins two frame transformers so that they act as one: a frame enters the first, the link passes
 * its output to the second, and the second delivers to the registered sink. Registering works from
 * the sink backwards and unregistering from the source forwards, so the first is connected only
 * while the second has somewhere to deliver.
 */
#include "protection/chained_frame_transformer.h"

#include "protection/sent_frame_capture_times.h"

#include <api/make_ref_counted.h>

namespace livekit_ffi {

ChainedFrameTransformer::ChainedFrameTransformer(rtc::scoped_refptr<webrtc::FrameTransformerInterface> first,
                                                 rtc::scoped_refptr<webrtc::FrameTransformerInterface> second)
    : first_(std::move(first)), second_(std::move(second)), link_(rtc::make_ref_counted<Link>(second_)) {}

void ChainedFrameTransformer::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  // The encoder's payload is still in place here; later links may replace it.
  const auto data = frame->GetData();
  // The lookup gets only the payload's address, so it must run before the frame is moved on. A
  // frame without a recorded time goes through with nothing pinned.
  if (auto capture_us = recorded_capture_time(data.data()))
    pin_capture_time(frame->GetSsrc(), frame->GetTimestamp(), *capture_us);
  first_->Transform(std::move(frame));
}

void ChainedFrameTransformer::RegisterTransformedFrameCallback(
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink) {
  second_->RegisterTransformedFrameCallback(std::move(sink));
  first_->RegisterTransformedFrameCallback(link_);
}

void ChainedFrameTransformer::RegisterTransformedFrameSinkCallback(
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink, uint32_t ssrc) {
  second_->RegisterTransformedFrameSinkCallback(std::move(sink), ssrc);
  first_->RegisterTransformedFrameSinkCallback(link_, ssrc);
}

void ChainedFrameTransformer::UnregisterTransformedFrameCallback() {
  first_->UnregisterTransformedFrameCallback();
  second_->UnregisterTransformedFrameCallback();
}

void ChainedFrameTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
  first_->UnregisterTransformedFrameSinkCallback(ssrc);
  second_->UnregisterTransformedFrameSinkCallback(ssrc);
}

}  // namespace livekit_ffi
