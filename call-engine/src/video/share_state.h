// What a running screen share's parties hold in common: the flags the owner, the capture thread
// and the picture sink read and set, the slot the video source is put into once the start has
// made it, and the start's first report.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <livekit_ffi/video_track_source.h>

namespace zorv_call::video {

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

struct SourceSlot {
  std::mutex mutex;
  std::shared_ptr<livekit_ffi::VideoTrackSource> source;

  std::shared_ptr<livekit_ffi::VideoTrackSource> get() {
    std::lock_guard lock(mutex);
    return source;
  }
  void put(std::shared_ptr<livekit_ffi::VideoTrackSource> s) {
    std::lock_guard lock(mutex);
    source = std::move(s);
  }
};

struct FirstPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  bool pre_encoded = false;
};
using ShareReport = std::variant<FirstPicture, std::string>;

// One message that matters: the first. The start reads it; the capture thread sends.
class ReportBox {
 public:
  void send(ShareReport report) {
    {
      std::lock_guard lock(mutex_);
      if (report_ || closed_) return;
      report_ = std::move(report);
    }
    changed_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // None when the time ran out or the sender went without a report.
  std::optional<ShareReport> wait(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return report_.has_value() || closed_; });
    return report_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ShareReport> report_;
  bool closed_ = false;
};

// The sending end: closes the box when the capture thread lets go of it.
class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<ReportBox> box) : box_(std::move(box)) {}
  ~ReportSender() {
    if (box_) box_->close();
  }
  ReportSender(ReportSender&&) = default;
  ReportSender& operator=(ReportSender&&) = delete;
  void send(ShareReport report) const { box_->send(std::move(report)); }

 private:
  std::shared_ptr<ReportBox> box_;
};

}  // namespace zorv_call::video
