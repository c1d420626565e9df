#pragma once
// One named thread running posted tasks one at a time, in order. Destruction tells the thread to
// quit, drops the tasks not yet started and joins it.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace webrtc {

class SerialWorker {
 public:
  explicit SerialWorker(std::string name);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Post(std::move_only_function<void()> task);
  bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run();

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> tasks_;
  bool quit_ = false;
  std::atomic<bool> quitting_{false};  // quit_, read between the tasks of a batch
  std::thread thread_;
};

}  // namespace webrtc
