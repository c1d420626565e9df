/*
 * Stands in for media frames and for the receiving end of a transformer, so that tests can push
 * bytes in and read what comes out. A fake frame holds its bytes and answers with the values given
 * at construction; a transformer reads them through the data view and writes its result back into
 * the same frame. The sink queues finished frames under a mutex, so they may arrive on another
 * thread while the test waits. The hex and copy helpers turn frame contents into plain values to
 * compare.
 */
#pragma once
// Frames and sinks for driving the transformers without a peer connection.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <api/frame_transformer_interface.h>
#include <api/make_ref_counted.h>
#include <api/rtp_headers.h>
#include <modules/rtp_rtcp/source/rtp_video_header.h>

#include "protection/frame_details.h"

namespace protection_test {

using Bytes = std::vector<uint8_t>;

// The second base supplies the mime type and capture time. An empty mime type leaves the codec to
// be found by payload type.
class FakeVideoFrame : public webrtc::TransformableVideoFrameInterface, public livekit_ffi::FrameDetails {
 public:
  FakeVideoFrame(Bytes data, Direction direction, std::string mime, bool key_frame = false, uint32_t ssrc = 1111,
                 uint32_t timestamp = 1000, std::optional<int64_t> capture_us = std::nullopt)
      : data_(std::move(data)), direction_(direction), mime_(std::move(mime)), key_frame_(key_frame), ssrc_(ssrc),
        timestamp_(timestamp), capture_us_(capture_us), metadata_(webrtc::RTPVideoHeader()) {}

  // The view points into the frame's own bytes, so it is stale after SetData or once the frame is
  // gone.
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  // The new bytes must not be a view of this frame's own data, since assign may overwrite or free
  // what it reads.
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  // Fixed, so a test that uses a codec table has to enter its codec under 96.
  uint8_t GetPayloadType() const override { return 96; }
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetTimestamp() const override { return timestamp_; }
  Direction GetDirection() const override { return direction_; }
  bool IsKeyFrame() const override { return key_frame_; }
  std::vector<uint8_t> GetAdditionalData() const override { return {}; }
  const webrtc::VideoFrameMetadata& GetMetadata() const override { return metadata_; }
  std::string MimeType() const override { return mime_; }
  std::optional<int64_t> CaptureTimeUs() const override { return capture_us_; }

  void set_direction(Direction d) { direction_ = d; }

 private:
  Bytes data_;
  Direction direction_;
  std::string mime_;
  bool key_frame_;
  uint32_t ssrc_;
  uint32_t timestamp_;
  std::optional<int64_t> capture_us_;
  webrtc::VideoFrameMetadata metadata_;
};

class FakeAudioFrame : public webrtc::TransformableAudioFrameInterface {
 public:
  FakeAudioFrame(Bytes data, Direction direction, uint32_t ssrc = 2222, uint32_t timestamp = 960)
      : data_(std::move(data)), direction_(direction), ssrc_(ssrc), timestamp_(timestamp) {}
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint8_t GetPayloadType() const override { return 111; }
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetTimestamp() const override { return timestamp_; }
  Direction GetDirection() const override { return direction_; }
  // Left default: the SSRC and timestamp given to the constructor show only through their getters.
  const webrtc::RTPHeader& GetHeader() const override { return header_; }
  rtc::ArrayView<const uint32_t> GetContributingSources() const override { return {}; }

 private:
  Bytes data_;
  Direction direction_;
  uint32_t ssrc_;
  uint32_t timestamp_;
  webrtc::RTPHeader header_;
};

// Collects the frames handed on, for a test to wait for.
class CollectingSink : public webrtc::TransformedFrameCallback {
 public:
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
  }
  // The next frame, or null after two seconds.
  std::unique_ptr<webrtc::TransformableFrameInterface> Next() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a frame that came earlier is returned at once,
    // oldest first.
    if (!changed_.wait_for(lock, std::chrono::seconds(2), [&] { return !frames_.empty(); })) return nullptr;
    auto frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }
  // True when no frame arrives within `wait`.
  bool NothingWithin(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // A frame already queued gives false immediately and stays queued, so take expected frames
    // with Next first.
    return !changed_.wait_for(lock, wait, [&] { return !frames_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<webrtc::TransformableFrameInterface>> frames_;
};

inline Bytes DataOf(const webrtc::TransformableFrameInterface& frame) {
  auto d = frame.GetData();
  return Bytes(d.begin(), d.end());
}

// Characters that are not hex digits are skipped, even between the two digits of a byte. "65 88"
// gives 6 * 16 + 5 = 101, then 136. A last digit without a partner is dropped.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const Bytes& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    // High digit first: 0x9a gives '9', then 'a'.
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

}  // namespace protection_test
