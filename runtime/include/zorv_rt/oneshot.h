#pragma once
// One value from one sender to one receiver. A sender dropped without sending reads as
// closed on the receiving side.
//
//   auto [tx, rx] = zorv_rt::oneshot::channel<Reply>();
//   tx.send(reply);                        // fails, handing it back, if rx is gone
//   auto r = co_await rx.recv();           // std::expected<Reply, oneshot::RecvError>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "zorv_rt/detail/channel_core.h"

namespace zorv_rt::oneshot {

enum class RecvError {
  closed,  // the sender went without sending
};
enum class TryRecvError { empty, closed };

template <class T>
class Receiver;

namespace detail {

using zorv_rt::detail::WakerPtr;

template <class T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  zorv_rt::detail::WakerList rx_wakers{mu};
  zorv_rt::detail::WakerList tx_wakers{mu};  // Sender::closed()
};

template <class T>
struct SenderClosed {
  using PollOutput = std::monostate;
  std::shared_ptr<State<T>> st;
  std::optional<PollOutput> poll_take() {
    std::lock_guard lock(st->mu);
    if (!st->receiver_alive) return PollOutput{};
    return std::nullopt;
  }
  void add_waker(const WakerPtr& w) { st->tx_wakers.add(w); }
  void remove_waker(const WakerPtr& w) { st->tx_wakers.remove(w); }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    Sender(std::move(o)).swap(*this);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->mu);
      st_->sender_alive = false;
      wake = st_->rx_wakers.snapshot_locked();
    }
    zorv_rt::detail::wake_all(wake);
  }

  // Sends and gives up the sender. Fails, handing the value back, if the receiver is gone.
  std::expected<void, T> send(T value) && {
    auto st = std::move(st_);
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st->mu);
      st->sender_alive = false;
      if (!st->receiver_alive) return std::unexpected(std::move(value));
      st->value.emplace(std::move(value));
      wake = st->rx_wakers.snapshot_locked();
    }
    zorv_rt::detail::wake_all(wake);
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }
  // Completes once the receiver is gone.
  boost::asio::awaitable<void> closed() const {
    detail::SenderClosed<T> src{st_};
    co_await zorv_rt::detail::poll_wait(src);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  void swap(Sender& o) noexcept { std::swap(st_, o.st_); }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  using PollOutput = std::expected<T, RecvError>;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    Receiver(std::move(o)).swap(*this);
    return *this;
  }
  ~Receiver() {
    if (st_) close();
  }

  // The value, or closed when the sender went without one. Cancel-safe.
  boost::asio::awaitable<PollOutput> recv() { return zorv_rt::detail::poll_wait(*this); }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      st_->sender_alive = false;
      return v;
    }
    return std::unexpected(st_->sender_alive ? TryRecvError::empty : TryRecvError::closed);
  }

  // The sender's next send fails; a value already sent stays readable.
  void close() {
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      wake = st_->tx_wakers.snapshot_locked();
    }
    zorv_rt::detail::wake_all(wake);
  }

  std::optional<PollOutput> poll_take() {
    std::optional<PollOutput> out;  // built in place, see watch.h
    auto r = try_recv();
    if (r)
      out.emplace(std::move(*r));
    else if (r.error() == TryRecvError::closed)
      out.emplace(std::unexpect, RecvError::closed);
    return out;
  }
  void add_waker(const detail::WakerPtr& w) { st_->rx_wakers.add(w); }
  void remove_waker(const detail::WakerPtr& w) { st_->rx_wakers.remove(w); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  void swap(Receiver& o) noexcept { std::swap(st_, o.st_); }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace zorv_rt::oneshot
