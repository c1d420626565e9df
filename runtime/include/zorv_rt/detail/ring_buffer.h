#pragma once
// A first-in, first-out queue in one block that doubles as it fills, up to a limit: once it
// has grown, pushing and popping allocate nothing. Not thread-safe; the owner locks.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace zorv_rt::detail {

template <class T>
class RingBuffer {
 public:
  // `limit`: the most values the owner ever holds at once (it may push beyond; the block
  // then grows past the limit).
  explicit RingBuffer(size_t limit) : limit_(limit) {}

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    size_t at = head_ + size_;
    if (at >= slots_.size()) at -= slots_.size();
    slots_[at].emplace(std::move(value));
    ++size_;
  }

  // Call only when not empty.
  T pop_front() {
    T value = std::move(*slots_[head_]);
    slots_[head_].reset();
    if (++head_ == slots_.size()) head_ = 0;
    --size_;
    return value;
  }

  void swap(RingBuffer& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
    std::swap(limit_, o.limit_);
  }

 private:
  void grow() {
    size_t n = std::max<size_t>(8, slots_.size() * 2);
    if (n > limit_) n = std::max(limit_, slots_.size() + 1);
    std::vector<std::optional<T>> bigger(n);
    for (size_t i = 0; i < size_; ++i) bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t limit_;
};

}  // namespace zorv_rt::detail
