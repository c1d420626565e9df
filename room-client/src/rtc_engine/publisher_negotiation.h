#pragma once
// Turns bursts of "renegotiate the publisher" requests into as few offers as possible: in
// fast mode one task makes an offer, waits for its answer (10 s at most) and makes one more
// if anything asked meanwhile; otherwise one offer 150 ms after the last request.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "rtc_engine/debouncer.h"
#include "rtc_engine/peer_transport.h"
#include "zorv_rt/notify.h"

namespace livekit::rtc_engine {

struct NegotiationOptions {
  bool fast_publish = false;
  zorv_rt::Duration answer_wait = std::chrono::seconds(10);
  zorv_rt::Duration debounce_delay = std::chrono::milliseconds(150);
};

enum class NegotiationState { Idle = 0, Running = 1, RetryPending = 2 };

class PublisherNegotiation : public std::enable_shared_from_this<PublisherNegotiation> {
 public:
  using MakeOffer = std::function<boost::asio::awaitable<EngineResult>()>;

  PublisherNegotiation(NegotiationOptions options, MakeOffer make_offer);

  // Asks for a renegotiation; never waits. Must run on the runtime.
  void queue_negotiation();
  // The publisher's answer was applied (signal handling): wakes the task waiting for it.
  void answer_applied();
  // The session is closing: an offer that fails from now on was cut short by the close, which is
  // no fault (logged at debug, not as an error). Any thread.
  void session_closing() { closing_ = true; }

  bool negotiation_requested() const { return requested_.load(); }
  // The first offer travelled in the join: the publisher counts as negotiated.
  void mark_requested() { requested_ = true; }
  NegotiationState state() const;

 private:
  boost::asio::awaitable<void> negotiation_task();
  boost::asio::awaitable<void> debounced_negotiation();
  void offer_failed(const EngineError& error) const;

  const NegotiationOptions options_;
  const MakeOffer make_offer_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> waiting_for_answer_{false};
  std::atomic<bool> task_running_{false};
  std::atomic<bool> closing_{false};
  zorv_rt::Notify answer_notify_;
  mutable std::mutex state_mutex_;
  NegotiationState state_ = NegotiationState::Idle;
  std::mutex debouncer_mutex_;
  std::unique_ptr<Debouncer> debouncer_;
};

}  // namespace livekit::rtc_engine
