/*
 * Carries per-frame metadata across an RTP stream by attaching it to encoded frames on the send
 * side and taking it back out on the receive side. A sent frame finds its stored metadata by
 * capture time, gets the trailer and goes to the sink for its SSRC; a received frame loses its
 * trailer, and the metadata waits in a table until it is taken by RTP timestamp. Sink registration
 * must come before frames, since a frame without a sink is logged and dropped. Optional observers
 * are told the time at fixed points along both paths.
 */
#include "protection/packet_trailer_transformer.h"

#include <algorithm>
#include <chrono>

#include <rtc_base/logging.h>

namespace livekit_ffi {
namespace {

namespace timing = webrtc_bridge::packet_trailer;

// The system clock may step backwards when the host's time is adjusted, so two readings need not
// be in order.
int64_t SystemTimeUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The wrappers are released through the engine's drop entries.
template <class Box>
std::shared_ptr<Box> ShareBox(std::unique_ptr<Box> box, void (*drop)(std::unique_ptr<Box>) noexcept) {
  // Ownership moves from the box into the shared pointer, whose deleter wraps the raw pointer
  // again to hand it to `drop`. The last holder runs it, which can be a thread in the middle of a
  // notification.
  return std::shared_ptr<Box>(box.release(), [drop](Box* b) { drop(std::unique_ptr<Box>(b)); });
}

}  // namespace

// An empty `clock` falls back to the system clock, so `clock_` can be called without a check.
PacketTrailerTransformer::PacketTrailerTransformer(TrailerDirection direction,
                                                   std::shared_ptr<PayloadCodecTable> codecs, Clock clock)
    : direction_(direction), codecs_(std::move(codecs)), clock_(clock ? std::move(clock) : Clock(SystemTimeUs)) {}

void PacketTrailerTransformer::RegisterTransformedFrameCallback(
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

void PacketTrailerTransformer::RegisterTransformedFrameSinkCallback(
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> sink, uint32_t ssrc) {
  std::lock_guard lock(sink_mutex_);
  // Registering the same SSRC again replaces its earlier sink.
  ssrc_sinks_[ssrc] = std::move(sink);
}

void PacketTrailerTransformer::UnregisterTransformedFrameCallback() {
  std::lock_guard lock(sink_mutex_);
  // Sinks registered for an SSRC stay in place and still take precedence.
  sink_ = nullptr;
}

void PacketTrailerTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
  std::lock_guard lock(sink_mutex_);
  // Later frames of this SSRC fall back to the general sink, if one is set.
  ssrc_sinks_.erase(ssrc);
}

// Returns a counted reference taken under the lock, so the caller can invoke the sink after the
// lock is released, even if it is unregistered meanwhile.
rtc::scoped_refptr<webrtc::TransformedFrameCallback> PacketTrailerTransformer::SinkFor(uint32_t ssrc) const {
  std::lock_guard lock(sink_mutex_);
  auto it = ssrc_sinks_.find(ssrc);
  return it != ssrc_sinks_.end() ? it->second : sink_;
}

bool PacketTrailerTransformer::IsAv1(const webrtc::TransformableFrameInterface& frame) const {
  return IsAv1MimeType(FrameMimeType(frame, codecs_.get()));
}

void PacketTrailerTransformer::Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  // Both values are read up front because the frame has been moved away by the time the warning
  // might need them.
  const uint32_t ssrc = frame->GetSsrc();
  const uint32_t rtp_ts = frame->GetTimestamp();
  // The send path tests `enabled_` itself: publish timings are reported even when no trailer is to
  // be attached. A disabled receive side skips both timing and stripping, so a trailer stays in
  // the data.
  if (direction_ == TrailerDirection::kSend) {
    TransformSend(std::move(frame));
    return;
  }
  if (enabled_.load()) {
    TransformReceive(std::move(frame));
    return;
  }
  if (auto sink = SinkFor(ssrc)) {
    sink->OnTransformedFrame(std::move(frame));
    return;
  }
  RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::Transform (disabled) has no callback"
                      << " direction=" << (direction_ == TrailerDirection::kSend ? "send" : "recv")
                      << " ssrc=" << ssrc << " rtp_ts=" << rtp_ts;
}

void PacketTrailerTransformer::TransformSend(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  const uint32_t rtp_ts = frame->GetTimestamp();
  const uint32_t ssrc = frame->GetSsrc();
  FrameMetadata metadata;
  if (auto capture_us = FrameCaptureTimeUs(*frame)) {
    // Must round exactly as StoreSendMetadata does, or the lookup misses: 1234567 and 1234999 both
    // become 1234000.
    const int64_t key = *capture_us / 1000 * 1000;
    std::lock_guard lock(send_mutex_);
    // The entry is copied and left in the table, so several encoded frames with one capture time,
    // such as simulcast layers, all find it. On a miss the metadata stays default-constructed and
    // the frame is still sent.
    if (auto it = send_metadata_.find(key); it != send_metadata_.end()) metadata = it->second;
  } else {
    RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformSend CaptureTime() not available"
                        << " ssrc=" << ssrc << " rtp_ts=" << rtp_ts;
  }
  // Stage 1 is reported before the trailer is built and stage 2 just before the hand-over, so
  // their difference covers the trailer work. A frame dropped for want of a sink reports only
  // stage 1.
  NotifyPublishTiming(1, metadata.user_timestamp, metadata.frame_id);
  if (enabled_.load()) {
    const auto trailer = BuildTrailerPayload(metadata.user_timestamp, metadata.frame_id, metadata.user_data);
    // An empty payload means there is nothing to attach, and the frame's data is left alone.
    if (!trailer.empty()) {
      const auto data = frame->GetData();
      const auto out = AttachTrailer(std::span<const uint8_t>(data.data(), data.size()), trailer, IsAv1(*frame));
      frame->SetData(out);
    }
  }
  auto sink = SinkFor(ssrc);
  if (!sink) {
    RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformSend has no callback"
                        << " ssrc=" << ssrc << " rtp_ts=" << rtp_ts;
    return;
  }
  NotifyPublishTiming(2, metadata.user_timestamp, metadata.frame_id);
  sink->OnTransformedFrame(std::move(frame));
}

void PacketTrailerTransformer::TransformReceive(std::unique_ptr<webrtc::TransformableFrameInterface> frame) {
  const uint32_t ssrc = frame->GetSsrc();
  const uint32_t rtp_ts = frame->GetTimestamp();
  const auto data = frame->GetData();
  auto stripped = StripTrailer(std::span<const uint8_t>(data.data(), data.size()), IsAv1(*frame));
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
  // Without a trailer the frame passes on unchanged, and its timing reports carry zero for
  // timestamp and id.
  if (stripped) {
    // The SSRC is filled in from the frame here; StoreReceivedMetadata needs it to tell an old
    // stream's entries from the new one's.
    stripped->metadata.ssrc = ssrc;
    user_timestamp = stripped->metadata.user_timestamp;
    frame_id = stripped->metadata.frame_id;
    // Stored before the frame reaches the sink, so whoever handles the decoded frame can already
    // find the entry.
    StoreReceivedMetadata(rtp_ts, std::move(stripped->metadata));
    frame->SetData(stripped->payload);
  }
  NotifySubscribeTiming(0, user_timestamp, frame_id);
  auto sink = SinkFor(ssrc);
  if (!sink) {
    RTC_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformReceive has no callback"
                        << " ssrc=" << ssrc << " rtp_ts=" << rtp_ts;
    return;
  }
  NotifySubscribeTiming(1, user_timestamp, frame_id);
  sink->OnTransformedFrame(std::move(frame));
}

// Keeps the map and the arrival-order queue in step: each key in the map stands once in the queue,
// which decides what is evicted first.
void PacketTrailerTransformer::StoreReceivedMetadata(uint32_t rtp_timestamp, FrameMetadata metadata) {
  std::lock_guard lock(receive_mutex_);
  const uint32_t ssrc = metadata.ssrc;
  // Zero stands for no stream seen yet, so the first frame never triggers the purge.
  if (last_ssrc_ != 0 && last_ssrc_ != ssrc) {
    // A new stream (simulcast layer switch): the old stream's entries can no longer be asked for.
    std::erase_if(receive_order_, [&](uint32_t ts) {
      auto it = receive_metadata_.find(ts);
      if (it == receive_metadata_.end() || it->second.ssrc == ssrc) return false;
      receive_metadata_.erase(it);
      return true;
    });
  }
  last_ssrc_ = ssrc;
  // Makes room before inserting: with 300 entries the oldest goes, leaving 299 and then 300 again.
  while (receive_metadata_.size() >= kMetadataTableSize && !receive_order_.empty()) {
    receive_metadata_.erase(receive_order_.front());
    receive_order_.pop_front();
  }
  auto [it, inserted] = receive_metadata_.insert_or_assign(rtp_timestamp, std::move(metadata));
  // An overwritten timestamp keeps its old place in the queue. Queuing it twice would let the
  // stale position evict the entry later.
  if (inserted) receive_order_.push_back(rtp_timestamp);
}

void PacketTrailerTransformer::StoreSendMetadata(int64_t capture_time_us, uint64_t user_timestamp,
                                                 uint32_t frame_id, std::vector<uint8_t> user_data) {
  const int64_t key = capture_time_us / 1000 * 1000;
  std::lock_guard lock(send_mutex_);
  // Entries are not removed when sent, so this eviction is what bounds the send table.
  while (send_metadata_.size() >= kMetadataTableSize && !send_order_.empty()) {
    send_metadata_.erase(send_order_.front());
    send_order_.pop_front();
  }
  auto [it, inserted] =
      send_metadata_.insert_or_assign(key, FrameMetadata{user_timestamp, frame_id, 0, std::move(user_data)});
  // Two captures within the same millisecond share a key; the later one replaces the metadata
  // without a second queue entry.
  if (inserted) send_order_.push_back(key);
}

std::optional<FrameMetadata> PacketTrailerTransformer::TakeReceivedMetadata(uint32_t rtp_timestamp) {
  std::lock_guard lock(receive_mutex_);
  auto it = receive_metadata_.find(rtp_timestamp);
  if (it == receive_metadata_.end()) return std::nullopt;
  FrameMetadata metadata = std::move(it->second);
  receive_metadata_.erase(it);
  // The key must leave the queue as well, or a later entry under the same timestamp could be
  // evicted too early. The linear search covers a queue held to about the table size.
  if (auto pos = std::find(receive_order_.begin(), receive_order_.end(), rtp_timestamp);
      pos != receive_order_.end()) {
    receive_order_.erase(pos);
  }
  return metadata;
}

size_t PacketTrailerTransformer::received_metadata_count() const {
  std::lock_guard lock(receive_mutex_);
  return receive_metadata_.size();
}

void PacketTrailerTransformer::SetPublishObserver(std::unique_ptr<timing::ffi::VideoPublishTimingObserverWrapper> box) {
  auto shared = ShareBox(std::move(box), &timing::ffi::publish_timing_observer_box_drop);
  // Declared before the lock so that it is destroyed after it: the old observer's drop then runs
  // with the mutex released and cannot deadlock by calling back in here.
  std::shared_ptr<timing::ffi::VideoPublishTimingObserverWrapper> previous;
  std::lock_guard lock(publish_mutex_);
  previous = std::exchange(publish_observer_, std::move(shared));
  publish_set_.store(true);
}

void PacketTrailerTransformer::ClearPublishObserver() {
  // As in SetPublishObserver, the declaration order puts the drop after the unlock.
  std::shared_ptr<timing::ffi::VideoPublishTimingObserverWrapper> previous;
  std::lock_guard lock(publish_mutex_);
  previous = std::exchange(publish_observer_, nullptr);
  publish_set_.store(false);
}

void PacketTrailerTransformer::SetSubscribeObserver(
    std::unique_ptr<timing::ffi::VideoSubscribeTimingObserverWrapper> box) {
  auto shared = ShareBox(std::move(box), &timing::ffi::subscribe_timing_observer_box_drop);
  // Outlives the lock, so the replaced observer is released outside the mutex.
  std::shared_ptr<timing::ffi::VideoSubscribeTimingObserverWrapper> previous;
  std::lock_guard lock(subscribe_mutex_);
  previous = std::exchange(subscribe_observer_, std::move(shared));
  subscribe_set_.store(true);
}

void PacketTrailerTransformer::ClearSubscribeObserver() {
  std::shared_ptr<timing::ffi::VideoSubscribeTimingObserverWrapper> previous;
  std::lock_guard lock(subscribe_mutex_);
  previous = std::exchange(subscribe_observer_, nullptr);
  subscribe_set_.store(false);
}

void PacketTrailerTransformer::NotifyPublishTiming(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  // The flag spares each frame the mutex when no observer is set. It can be out of date by the
  // time the lock is taken, hence the null test further down.
  if (!publish_set_.load()) return;
  std::shared_ptr<timing::ffi::VideoPublishTimingObserverWrapper> observer;
  {
    std::lock_guard lock(publish_mutex_);
    // The local share keeps the observer alive during the call, which runs without the lock. A
    // notification already under way can therefore still reach an observer after it was cleared or
    // replaced.
    observer = publish_observer_;
  }
  if (!observer) return;
  timing::ffi::on_publish_timing(*observer, timing::VideoTimingRecord{stage, clock_(), user_timestamp, frame_id});
}

// Works like NotifyPublishTiming, except that a caller who already knows when the event happened
// can pass `time`; the clock is read only when it is absent.
void PacketTrailerTransformer::NotifySubscribeTiming(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id,
                                                     std::optional<int64_t> time) {
  if (!subscribe_set_.load()) return;
  std::shared_ptr<timing::ffi::VideoSubscribeTimingObserverWrapper> observer;
  {
    std::lock_guard lock(subscribe_mutex_);
    observer = subscribe_observer_;
  }
  if (!observer) return;
  timing::ffi::on_subscribe_timing(
      *observer, timing::VideoTimingRecord{stage, time ? *time : clock_(), user_timestamp, frame_id});
}

}  // namespace livekit_ffi
