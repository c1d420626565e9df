#pragma once
// Many senders, many receivers, each receiver sees every value sent after it subscribed.
// The channel keeps the last `capacity` values; a receiver that falls further behind is
// told how many it missed (Lagged) and goes on from the oldest value still kept.
//
//   auto [tx, rx] = zorv_rt::broadcast::channel<Event>(16);
//   auto rx2 = tx.subscribe();
//   auto r = co_await rx.recv();   // std::expected<Event, broadcast::RecvError>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zorv_rt/detail/channel_core.h"

namespace zorv_rt::broadcast {

struct RecvError {
  enum class Kind { closed, lagged };
  Kind kind;
  uint64_t missed = 0;  // for lagged: how many values were skipped

  bool is_closed() const { return kind == Kind::closed; }
  bool is_lagged() const { return kind == Kind::lagged; }
};

enum class TryRecvErrorKind { empty, closed, lagged };

template <class T>
class Sender;

namespace detail {

using zorv_rt::detail::WakerPtr;

template <class T>
struct State : zorv_rt::detail::MultiSenderState {
  explicit State(size_t cap) : capacity(cap ? cap : 1) {}
  size_t capacity;
  std::deque<T> buffer;  // values first_seq, first_seq + 1, ...
  uint64_t first_seq = 0;
  uint64_t next_seq = 0;
  size_t receivers = 0;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  using PollOutput = std::expected<T, RecvError>;

  // The next value; Lagged(n) once after falling n values behind; closed after every
  // sender is gone and every kept value was read. Cancel-safe.
  boost::asio::awaitable<PollOutput> recv() { return zorv_rt::detail::poll_wait(*this); }

  std::optional<PollOutput> poll_take() {
    std::optional<PollOutput> out;  // built in place, see watch.h
    std::lock_guard lock(st_->mu);
    if (next_ < st_->first_seq) {
      uint64_t missed = st_->first_seq - next_;
      next_ = st_->first_seq;
      out.emplace(std::unexpect, RecvError{RecvError::Kind::lagged, missed});
    } else if (next_ < st_->next_seq) {
      out.emplace(st_->buffer[next_++ - st_->first_seq]);
    } else if (st_->senders == 0) {
      out.emplace(std::unexpect, RecvError{RecvError::Kind::closed});
    }
    return out;
  }
  void add_waker(const detail::WakerPtr& w) { st_->rx_wakers.add(w); }
  void remove_waker(const detail::WakerPtr& w) { st_->rx_wakers.remove(w); }

 private:
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::State<T>> st, uint64_t next) : st_(std::move(st)), next_(next) {}
  zorv_rt::detail::ReceiverRef<detail::State<T>> st_;
  uint64_t next_ = 0;
};

template <class T>
class Sender {
 public:
  // Sends to every receiver; answers how many there are. With none, fails and hands the
  // value back.
  std::expected<size_t, T> send(T value) const {
    std::vector<detail::WakerPtr> wake;
    size_t receivers;
    {
      std::lock_guard lock(st_->mu);
      receivers = st_->receivers;
      if (receivers == 0) return std::unexpected(std::move(value));
      st_->buffer.push_back(std::move(value));
      ++st_->next_seq;
      if (st_->buffer.size() > st_->capacity) {
        st_->buffer.pop_front();
        ++st_->first_seq;
      }
      wake = st_->rx_wakers.snapshot_locked();
    }
    zorv_rt::detail::wake_all(wake);
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  Receiver<T> subscribe() const {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return Receiver<T>(st_.shared(), st_->next_seq);
  }
  size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  zorv_rt::detail::SenderRef<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto st = std::make_shared<detail::State<T>>(capacity);
  Sender<T> tx(st);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace zorv_rt::broadcast
