#pragma once
// Waits on several sources and takes from exactly one, checking them in a random order so
// none is favoured. It selects on readiness, then takes: a source is only consumed when it
// is the one chosen, so no value is lost, also when the select is cancelled.
//
//   auto r = co_await zorv_rt::select(events_rx, close_rx, zorv_rt::sleep_branch(10s));
//   switch (r.index()) {
//     case 0: handle(std::get<0>(r)); break;   // std::optional<Event>: nullopt = closed
//     case 1: ...; case 2: ...;                // the deadline passed
//   }
//
// A source is anything pollable (see detail/poll_wait.h): every receiver of the kit, a
// JoinHandle, a Notified, a Deadline. Lvalues are used in place, rvalues are kept by the
// select. when(false, src) leaves a source out, as a closed channel's branch is.
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zorv_rt/check.h"
#include "zorv_rt/detail/poll_wait.h"

namespace zorv_rt {

// A source that takes part only while `enabled` is true.
template <class S>
class Gated {
 public:
  using Source = std::remove_cvref_t<S>;
  using PollOutput = typename Source::PollOutput;
  Gated(bool enabled, S&& src) : enabled_(enabled), src_(std::forward<S>(src)) {}

  bool select_enabled() const { return enabled_; }
  std::optional<PollOutput> poll_take() { return enabled_ ? source().poll_take() : std::nullopt; }
  void add_waker(const detail::WakerPtr& w) {
    if (enabled_) source().add_waker(w);
  }
  void remove_waker(const detail::WakerPtr& w) {
    if (enabled_) source().remove_waker(w);
  }

 private:
  Source& source() { return src_; }
  bool enabled_;
  std::conditional_t<std::is_lvalue_reference_v<S>, S, Source> src_;
};

template <class S>
Gated<S> when(bool enabled, S&& src) {
  return Gated<S>(enabled, std::forward<S>(src));
}

namespace detail {

uint64_t select_random();

template <class T>
T& unwrap(T& v) {
  return v;
}
template <class T>
T& unwrap(std::reference_wrapper<T> v) {
  return v.get();
}

template <class S>
bool select_enabled(S& s) {
  if constexpr (requires { s.select_enabled(); })
    return s.select_enabled();
  else
    return true;
}

template <class Variant, class Tuple, size_t... I>
boost::asio::awaitable<Variant> select_impl(Tuple sources, std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(I);
  ZORV_CHECK((select_enabled(unwrap(std::get<I>(sources))) || ...),
             "all branches are disabled and there is no else branch");

  auto poll_one = [&](size_t which, std::optional<Variant>& out) {
    (void)((which == I ? (
                             [&] {
                               auto& src = unwrap(std::get<I>(sources));
                               if (auto r = src.poll_take()) out.emplace(std::in_place_index<I>, std::move(*r));
                             }(),
                             true)
                       : false) ||
           ...);
  };
  auto poll_all = [&]() {
    std::optional<Variant> out;
    size_t start = select_random() % n;
    for (size_t k = 0; k < n && !out; ++k) poll_one((start + k) % n, out);
    return out;
  };

  if (auto r = poll_all()) co_return std::move(*r);

  auto waker = make_waker();
  struct Registration {
    Tuple& sources;
    WakerPtr& waker;
    Registration(Tuple& s, WakerPtr& w) : sources(s), waker(w) { (unwrap(std::get<I>(sources)).add_waker(waker), ...); }
    ~Registration() { (unwrap(std::get<I>(sources)).remove_waker(waker), ...); }
  } registration(sources, waker);

  for (;;) {
    if (auto r = poll_all()) co_return std::move(*r);
    co_await waker->wait();
    waker->reset();
  }
}

template <class S>
auto keep(S&& s) {
  if constexpr (std::is_lvalue_reference_v<S>)
    return std::ref(s);
  else
    return std::remove_cvref_t<S>(std::move(s));
}

}  // namespace detail

template <class... S>
boost::asio::awaitable<std::variant<typename std::remove_cvref_t<S>::PollOutput...>> select(S&&... sources) {
  using Variant = std::variant<typename std::remove_cvref_t<S>::PollOutput...>;
  return detail::select_impl<Variant>(std::make_tuple(detail::keep(std::forward<S>(sources))...),
                                      std::index_sequence_for<S...>{});
}

}  // namespace zorv_rt
