#pragma once
// How a camera's capture thread tells its starter how the start went: the size of the first
// picture or why the camera cannot be used. Only the first report is read; once the starter has
// gone, sends fail quietly.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zorv_call {

struct CameraPictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const CameraPictureSize&) const = default;
};

using CameraReport = std::expected<CameraPictureSize, std::string>;

namespace detail {
struct CameraReportState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CameraReport> reports;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class CameraReportSender {
 public:
  explicit CameraReportSender(std::shared_ptr<detail::CameraReportState> state) : state_(std::move(state)) {}
  CameraReportSender(CameraReportSender&&) = default;
  CameraReportSender& operator=(CameraReportSender&&) = delete;
  ~CameraReportSender();
  // False when the starter no longer listens.
  bool send(CameraReport report) const;

 private:
  std::shared_ptr<detail::CameraReportState> state_;
};

class CameraReportReceiver {
 public:
  explicit CameraReportReceiver(std::shared_ptr<detail::CameraReportState> state) : state_(std::move(state)) {}
  CameraReportReceiver(CameraReportReceiver&&) = default;
  CameraReportReceiver& operator=(CameraReportReceiver&&) = delete;
  ~CameraReportReceiver();
  // The next report, or none when the deadline passed or the sender went without one.
  std::optional<CameraReport> receive_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  std::shared_ptr<detail::CameraReportState> state_;
};

std::pair<CameraReportSender, CameraReportReceiver> camera_report_channel();

}  // namespace zorv_call
