#include "zorv_rt/detail/waker.h"

#include <boost/asio/error.hpp>

namespace zorv_rt::detail {

// Completions are deferred, not posted: a wake-up fired from a worker mostly comes just
// before the waker's own task waits or ends, so the woken task runs next on this thread
// instead of waking an idle one (a futex round and a cold cache for every hop). Fired from
// any other thread it goes to the runtime's queue. Deferring never runs the handler here, so
// it may happen under mu_.
void Waker::wake() {
  std::lock_guard lock(mu_);
  if (woken_) return;
  woken_ = true;
  if (pending_) {
    pending_.complete(work_, {});
    work_ = {};
  }
}

void Waker::reset() {
  std::lock_guard lock(mu_);
  woken_ = false;
}

bool Waker::woken() const {
  std::lock_guard lock(mu_);
  return woken_;
}

// The cancellation handler stays in the waiter's slot until its completion runs and clears
// it; it holds the Waker weakly and finds nothing pending after a wake-up, so a late emit is
// harmless.
void Waker::cancel() {
  std::lock_guard lock(mu_);
  if (!pending_) return;
  pending_.complete(work_, asio::error::operation_aborted);
  work_ = {};
}

}  // namespace zorv_rt::detail
