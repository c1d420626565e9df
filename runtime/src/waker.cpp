#include "zorv_rt/detail/waker.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>

namespace zorv_rt::detail {

void Waker::wake() {
  std::optional<Pending> p;
  {
    std::lock_guard lock(mu_);
    if (woken_) return;
    woken_ = true;
    p.swap(pending_);
  }
  if (p) complete(std::move(*p), {});
}

void Waker::reset() {
  std::lock_guard lock(mu_);
  woken_ = false;
}

bool Waker::woken() const {
  std::lock_guard lock(mu_);
  return woken_;
}

void Waker::cancel() {
  std::optional<Pending> p;
  {
    std::lock_guard lock(mu_);
    p.swap(pending_);
  }
  if (p) complete(std::move(*p), asio::error::operation_aborted);
}

void Waker::complete(Pending p, boost::system::error_code ec) {
  auto work = std::move(p.work);
  // The cancellation handler stays in the waiter's slot until its next operation replaces
  // it; it holds the Waker weakly and finds nothing pending, so a late emit is harmless.
  // Deferred, not posted: a wake-up fired from a worker mostly comes just before the waker's
  // own task waits or ends, so the woken task runs next on this thread instead of waking an
  // idle one (a futex round and a cold cache for every hop). Fired from any other thread it
  // goes to the runtime's queue as before.
  asio::defer(work, [h = std::move(p.handler), ec]() mutable { std::move(h)(ec); });
}

struct WaitInitiation {
  std::shared_ptr<Waker> self;
  template <class Handler>
  void operator()(Handler handler) const {
    self->start(std::move(handler));
  }
};

// Not a coroutine on purpose: GCC 12 destroys an initiation object passed to
// async_initiate inside a co_await expression twice.
asio::awaitable<void> Waker::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      WaitInitiation{shared_from_this()}, asio::use_awaitable);
}

}  // namespace zorv_rt::detail
