#pragma once
// A one-shot wake-up that any thread may fire and one coroutine awaits. Every primitive of
// the kit parks its waiters on these: a waiter registers its Waker with the primitive,
// re-checks the primitive's state, then awaits the Waker. A Waker can be reused: reset() it
// before the next registration.
//
// Completion is deferred to the waiting coroutine's executor (a strand for tasks started by
// spawn), so cancellation, which arrives on that same executor, never races a wake-up.
// Waiting allocates nothing: wait() is awaited as an asynchronous operation (no coroutine
// frame of its own) and the parked handler is kept inside the Waker.
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace zorv_rt::detail {

namespace asio = boost::asio;

// A completion handler of signature void(error_code), kept in place: a coroutine's handler
// is two pointers, so parking one allocates nothing. Handlers too large for the room are
// boxed in an any_completion_handler.
class ParkedHandler {
 public:
  ParkedHandler() = default;
  ParkedHandler(const ParkedHandler&) = delete;
  ParkedHandler& operator=(const ParkedHandler&) = delete;
  ~ParkedHandler() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }

  template <class Handler>
  void emplace(Handler&& handler) {
    using H = std::decay_t<Handler>;
    reset();
    if constexpr (fits<H>) {
      new (room_) H(std::forward<Handler>(handler));
      ops_ = &ops_for<H>;
    } else {
      using Boxed = asio::any_completion_handler<void(boost::system::error_code)>;
      new (room_) Boxed(std::forward<Handler>(handler));
      ops_ = &ops_for<Boxed>;
    }
  }

  // Defers the handler to `ex` with `ec`; empties this.
  void complete(const asio::any_io_executor& ex, boost::system::error_code ec) {
    auto* ops = std::exchange(ops_, nullptr);
    ops->complete(room_, ex, ec);
  }

 private:
  struct Ops {
    void (*complete)(void* room, const asio::any_io_executor& ex, boost::system::error_code ec);
    void (*destroy)(void* room);
  };
  template <class H>
  static constexpr bool fits = sizeof(H) <= 4 * sizeof(void*) && alignof(H) <= alignof(std::max_align_t);
  template <class H>
  static constexpr Ops ops_for{
      [](void* room, const asio::any_io_executor& ex, boost::system::error_code ec) {
        H* h = std::launder(static_cast<H*>(room));
        auto run = [handler = std::move(*h), ec]() mutable { std::move(handler)(ec); };
        h->~H();
        asio::defer(ex, std::move(run));
      },
      [](void* room) { std::launder(static_cast<H*>(room))->~H(); },
  };
  void reset() {
    if (auto* ops = std::exchange(ops_, nullptr)) ops->destroy(room_);
  }

  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char room_[4 * sizeof(void*)];
};

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  // Fires the wake-up: completes the pending wait, or lets the next wait complete at once.
  void wake();
  // Forgets a consumed wake-up before the next wait.
  void reset();
  bool woken() const;

  // Completes once woken; a coroutine awaiting it gets boost::system::system_error
  // (operation_aborted) when it is cancelled first.
  //   co_await waker->wait();
  class WaitOp;
  WaitOp wait();

 private:
  template <class Handler>
  void start(Handler handler);
  void cancel();

  mutable std::mutex mu_;
  bool woken_ = false;
  // The parked wait (guarded by mu_), and its executor: tracked, so that its context keeps
  // running while the wait is parked.
  ParkedHandler pending_;
  asio::any_io_executor work_;
};

using WakerPtr = std::shared_ptr<Waker>;

inline WakerPtr make_waker() { return std::make_shared<Waker>(); }

// The wait as an asynchronous operation: awaiting it suspends the coroutine and hands its
// handler to start(). Holds the Waker, so a waiter may let go of its own pointer meanwhile.
class Waker::WaitOp {
  struct Initiation;

 public:
  explicit WaitOp(WakerPtr waker) : waker_(std::move(waker)) {}

  // Constrained by its return type: Asio probes what an awaited object can be called with.
  template <class Token>
  auto operator()(Token&& token) const
      -> decltype(asio::async_initiate<Token, void(boost::system::error_code)>(std::declval<Initiation>(), token)) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(Initiation{waker_}, token);
  }

 private:
  struct Initiation {
    WakerPtr waker;
    // (defined here: the trailing return type above only names it)
    template <class Handler>
    void operator()(Handler&& handler) const {
      waker->start(std::forward<Handler>(handler));
    }
  };
  WakerPtr waker_;
};

inline Waker::WaitOp Waker::wait() { return WaitOp(shared_from_this()); }

template <class Handler>
void Waker::start(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                         asio::execution::outstanding_work.tracked);
  std::unique_lock lock(mu_);
  if (woken_) {
    lock.unlock();
    // Deferred all the same: completing inline would resume the coroutine inside its own
    // suspension, one level deeper on the stack for every wait.
    asio::defer(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
    return;
  }
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->cancel();
    });
  }
  pending_.emplace(std::move(handler));
  work_ = std::move(ex);
}

}  // namespace zorv_rt::detail
