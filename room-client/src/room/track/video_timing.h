#pragma once
// Timing records of video frames (capture, encode, send on the publishing side; receive and
// decode on the subscribing side), handed from the packet trailer handler into a broadcast
// channel that the application listens on.
#include <memory>

#include "protection/engine_observers.h"
#include "zorv_rt/broadcast.h"

namespace livekit::room::track {

using VideoTimingRecord = webrtc_bridge::packet_trailer::VideoTimingRecord;
using VideoTimingSender = zorv_rt::broadcast::Sender<VideoTimingRecord>;

// Observers for the packet trailer handler that send every record into the channel; a channel
// without receivers drops the record.
std::unique_ptr<webrtc_bridge::packet_trailer::ffi::VideoPublishTimingObserverWrapper> forward_publish_timing(
    VideoTimingSender sender);
std::unique_ptr<webrtc_bridge::packet_trailer::ffi::VideoSubscribeTimingObserverWrapper> forward_subscribe_timing(
    VideoTimingSender sender);

}  // namespace livekit::room::track
