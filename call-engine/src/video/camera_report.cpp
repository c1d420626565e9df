/*
 * Passes reports between two threads through one shared state guarded by its mutex. Each end marks
 * itself gone when destroyed, so a waiting receiver wakes early and a late sender is told that
 * nobody listens.
 */
#include "video/camera_report.h"

namespace zorv_call {

CameraReportSender::~CameraReportSender() {
  // A moved-from sender has no state and must not mark the channel as closed.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_gone = true;
  state_->changed.notify_all();
}

bool CameraReportSender::send(CameraReport report) const {
  std::lock_guard lock(state_->mutex);
  if (state_->receiver_gone) return false;
  state_->reports.push_back(std::move(report));
  state_->changed.notify_all();
  return true;
}

CameraReportReceiver::~CameraReportReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->reports.clear();
}

std::optional<CameraReport> CameraReportReceiver::receive_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, deadline, [&] { return !state_->reports.empty() || state_->sender_gone; });
  // The queue decides before sender_gone does, so a report left by a sender that has since gone is
  // still delivered.
  if (state_->reports.empty()) return std::nullopt;
  auto report = std::move(state_->reports.front());
  state_->reports.pop_front();
  return report;
}

std::pair<CameraReportSender, CameraReportReceiver> camera_report_channel() {
  auto state = std::make_shared<detail::CameraReportState>();
  return {CameraReportSender(state), CameraReportReceiver(state)};
}

}  // namespace zorv_call
