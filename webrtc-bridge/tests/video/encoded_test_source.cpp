/*
 * Sends a looping list of access units as video frames from a thread of its own. Each pass first
 * answers a key-frame request, then picks up a new rate target, and only then wraps and sends the
 * current unit. Flag, rate state and delivery are shared with the buffers, which is how the
 * receiving side reaches this loop.
 */
#include "encoded_test_source.h"

#include <api/make_ref_counted.h>
#include <rtc_base/time_utils.h>

namespace video_test {

EncodedTestSource::EncodedTestSource(std::vector<AccessUnit> units, int32_t codec, int width, int height, size_t first)
    : units_(std::move(units)), codec_(codec), width_(width), height_(height), index_(first) {}

EncodedTestSource::~EncodedTestSource() { stop(); }

// A second call is harmless because the thread is then no longer joinable. It must not come from
// on_capture, which runs on the thread being joined.
void EncodedTestSource::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void EncodedTestSource::start() { thread_ = std::thread([this] { run(); }); }

livekit::EncodedRateTarget EncodedTestSource::last_rate() const {
  std::lock_guard lock(rate_mutex_);
  return last_rate_;
}

// Searches in a circle and tries the start itself last. With keys at 0 and 3 of 5 units, index 3
// leads over 4 to 0.
size_t EncodedTestSource::next_key_after(size_t index) const {
  for (size_t i = 1; i <= units_.size(); ++i) {
    const size_t j = (index + i) % units_.size();
    if (units_[j].key) return j;
  }
  return index;
}

void EncodedTestSource::run() {
  while (!stop_) {
    if (key_flag_->exchange(false)) {
      ++key_frame_requests_;
      if (!units_[index_].key) index_ = next_key_after(index_);
    }
    if (auto rate = rate_->get(); rate.pending) {
      std::lock_guard lock(rate_mutex_);
      last_rate_ = rate;
    }
    const auto& unit = units_[index_];
    auto buffer = rtc::make_ref_counted<livekit::EncodedVideoFrameBuffer>(
        width_, height_, codec_, unit.key ? livekit::kEncodedKeyFrame : livekit::kEncodedDeltaFrame,
        webrtc::EncodedImageBuffer::Create(unit.data.data(), unit.data.size()), key_flag_, rate_, delivery_);
    // The sequence number exists only once the buffer is built, so the wait comes after it.
    delivery_->wait_for_turn(buffer->sequence(), 10);
    const int64_t now = rtc::TimeMicros();
    if (on_capture) on_capture(now);
    OnFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(now).build());
    ++frames_sent_;
    // The stream loops: after its last unit it starts over at a key frame.
    index_ = index_ + 1 < units_.size() ? index_ + 1 : next_key_after(units_.size() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
}

}  // namespace video_test
