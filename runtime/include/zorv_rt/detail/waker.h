#pragma once
// A one-shot wake-up that any thread may fire and one coroutine awaits. Every primitive of
// the kit parks its waiters on these: a waiter registers its Waker with the primitive,
// re-checks the primitive's state, then awaits the Waker.
//
// Completion is deferred to the waiting coroutine's executor (a strand for tasks started by
// spawn), so cancellation, which arrives on that same executor, never races a wake-up.
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zorv_rt::detail {

namespace asio = boost::asio;

struct WaitInitiation;

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  // Fires the wake-up: completes the pending wait, or lets the next wait complete at once.
  void wake();
  // Forgets a consumed wake-up before the next wait.
  void reset();
  bool woken() const;

  // Completes once woken; throws boost::system::system_error(operation_aborted) when the
  // awaiting coroutine is cancelled first.
  asio::awaitable<void> wait();

 private:
  struct Pending {
    asio::any_completion_handler<void(boost::system::error_code)> handler;
    asio::any_io_executor work;  // keeps the handler's context running while parked
  };

  friend struct WaitInitiation;
  template <class Handler>
  void start(Handler handler);
  void cancel();
  static void complete(Pending p, boost::system::error_code ec);

  mutable std::mutex mu_;
  bool woken_ = false;
  std::optional<Pending> pending_;
};

using WakerPtr = std::shared_ptr<Waker>;

inline WakerPtr make_waker() { return std::make_shared<Waker>(); }

template <class Handler>
void Waker::start(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler);
  Pending p{std::move(handler), asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked)};
  std::unique_lock lock(mu_);
  if (woken_) {
    lock.unlock();
    complete(std::move(p), {});
    return;
  }
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->cancel();
    });
  }
  pending_.emplace(std::move(p));
}

}  // namespace zorv_rt::detail
