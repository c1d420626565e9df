#pragma once
// Requests waiting for the server's answer, by request id: whoever sends a request registers
// first, and the signal handler hands the answer over when it comes. An answer nobody waits
// for (an unknown id, or a waiter already gone) is dropped.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "zorv_rt/oneshot.h"

namespace livekit::rtc_engine {

template <class Response>
class ResponseWaiters {
 public:
  // A later registration under the same id replaces the earlier one.
  zorv_rt::oneshot::Receiver<Response> expect(uint32_t request_id) {
    auto [tx, rx] = zorv_rt::oneshot::channel<Response>();
    std::lock_guard lock(mutex_);
    waiters_.insert_or_assign(request_id, std::move(tx));
    return std::move(rx);
  }

  void complete(uint32_t request_id, const Response& response) {
    std::optional<zorv_rt::oneshot::Sender<Response>> waiter;
    {
      std::lock_guard lock(mutex_);
      auto it = waiters_.find(request_id);
      if (it == waiters_.end()) return;
      waiter.emplace(std::move(it->second));
      waiters_.erase(it);
    }
    (void)std::move(*waiter).send(response);
  }

 private:
  std::mutex mutex_;
  std::map<uint32_t, zorv_rt::oneshot::Sender<Response>> waiters_;
};

}  // namespace livekit::rtc_engine
