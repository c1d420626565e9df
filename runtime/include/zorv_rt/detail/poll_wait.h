#pragma once
// The one waiting loop of the kit. A "pollable" source P offers
//   using PollOutput = ...;
//   std::optional<PollOutput> poll_take();   // takes a ready result, or nullopt
//   void add_waker(const WakerPtr&);         // wake me when a result may be ready
//   void remove_waker(const WakerPtr&);
// poll_wait() registers before it re-checks, so no wake-up falls between the two; a
// cancelled wait takes nothing, so nothing is lost.
#include <boost/asio/awaitable.hpp>

#include "zorv_rt/detail/waker.h"

namespace zorv_rt::detail {

template <class P>
class WakerRegistration {
 public:
  // By reference: GCC 12 destroys a by-value argument of a local's constructor twice
  // inside a coroutine.
  WakerRegistration(P& source, const WakerPtr& waker) : source_(source), waker_(waker) { source_.add_waker(waker_); }
  ~WakerRegistration() { source_.remove_waker(waker_); }
  WakerRegistration(const WakerRegistration&) = delete;
  WakerRegistration& operator=(const WakerRegistration&) = delete;

 private:
  P& source_;
  WakerPtr waker_;
};

template <class P>
boost::asio::awaitable<typename P::PollOutput> poll_wait(P& source) {
  if (auto r = source.poll_take()) co_return std::move(*r);
  auto waker = make_waker();
  WakerRegistration<P> registration(source, waker);
  for (;;) {
    if (auto r = source.poll_take()) co_return std::move(*r);
    co_await waker->wait();
    waker->reset();
  }
}

// Wakes each waker of a snapshot taken under the owner's lock, after that lock is released.
inline void wake_all(const std::vector<WakerPtr>& wakers) {
  for (auto& w : wakers) w->wake();
}

}  // namespace zorv_rt::detail
