/*
 * Decides when the publisher makes an offer, while the offer itself comes from the make_offer_
 * callback. In fast mode queue_negotiation moves state_ from Idle to Running and starts
 * negotiation_task, or marks RetryPending for a task already at work; answer_applied wakes that
 * task through answer_notify_. In the other mode a debouncer runs a single offer and no answer is
 * awaited.
 */
#include "rtc_engine/publisher_negotiation.h"

#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::rtc_engine {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "livekit::rtc_engine::rtc_session";
}

PublisherNegotiation::PublisherNegotiation(NegotiationOptions options, MakeOffer make_offer)
    : options_(options), make_offer_(std::move(make_offer)) {}

NegotiationState PublisherNegotiation::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void PublisherNegotiation::queue_negotiation() {
  auto log = zorv_rt::logger(kTarget);
  log->debug("publisher_negotiation_needed: fast_publish={}", options_.fast_publish ? "true" : "false");
  requested_ = true;
  if (options_.fast_publish) {
    bool spawn = false;
    {
      std::lock_guard lock(state_mutex_);
      // Tested before the state: an offer already out may not cover the new request, so another
      // round must follow its answer.
      if (waiting_for_answer_.load()) {
        log->debug("already waiting for answer, marking for retry");
        state_ = NegotiationState::RetryPending;
      } else if (state_ == NegotiationState::RetryPending) {
        log->debug("queue_negotiation: already pending retry");
      } else if (state_ == NegotiationState::Running) {
        log->debug("queue_negotiation: marking for retry");
        state_ = NegotiationState::RetryPending;
      } else {
        log->debug("queue_negotiation: starting new negotiation");
        state_ = NegotiationState::Running;
        task_running_ = true;
        spawn = true;
      }
    }
    if (spawn) zorv_rt::spawn(negotiation_task(), "negotiation_task").detach();
    return;
  }
  std::lock_guard lock(debouncer_mutex_);
  // A live debouncer absorbs the request; when there is none, or its call() returns false, a new
  // one takes its place.
  if (debouncer_ && debouncer_->call()) return;
  debouncer_ = std::make_unique<Debouncer>(options_.debounce_delay, [self = shared_from_this()] {
    return self->debounced_negotiation();
  });
}

void PublisherNegotiation::answer_applied() {
  // The exchange lets one answer give one notification; a repeated or late answer finds the flag
  // already down.
  if (!waiting_for_answer_.exchange(false)) return;  // nobody waits
  zorv_rt::logger(kTarget)->debug("answer received, notifying negotiation loop");
  answer_notify_.notify_one();
}

asio::awaitable<void> PublisherNegotiation::negotiation_task() {
  auto self = shared_from_this();
  auto log = zorv_rt::logger(kTarget);
  for (;;) {
    log->debug("negotiating the publisher (fast mode)");
    // Raised before the offer is made, so that an answer coming in before make_offer_ returns is
    // not ignored.
    waiting_for_answer_ = true;
    auto offered = co_await make_offer_();
    if (!offered) {
      offer_failed(offered.error());
      waiting_for_answer_ = false;
    } else {
      log->debug("offer sent, waiting for answer...");
      auto answered = answer_notify_.notified();
      answered.enable();
      auto deadline = zorv_rt::sleep_branch(options_.answer_wait);
      auto ready = co_await zorv_rt::select(answered, deadline);
      if (ready.index() == 0) {
        log->debug("answer received successfully");
      } else {
        log->debug("timeout waiting for answer");
        // From here a late answer no longer notifies, so it cannot pass for the answer to the next
        // offer.
        waiting_for_answer_ = false;
      }
    }
    // Ending and queueing share this lock: a request either marks RetryPending in time for this
    // check or finds Idle and starts a new task, so none is lost. A failed offer is repeated only
    // if someone asked meanwhile.
    std::lock_guard lock(state_mutex_);
    if (state_ == NegotiationState::RetryPending) {
      log->debug("retrying negotiation");
      state_ = NegotiationState::Running;
      continue;
    }
    log->debug("negotiation completed");
    state_ = NegotiationState::Idle;
    task_running_ = false;
    co_return;
  }
}

asio::awaitable<void> PublisherNegotiation::debounced_negotiation() {
  auto log = zorv_rt::logger(kTarget);
  log->debug("negotiating the publisher (debounced)");
  auto offered = co_await make_offer_();
  if (!offered) offer_failed(offered.error());
}

void PublisherNegotiation::offer_failed(const EngineError& error) const {
  auto log = zorv_rt::logger(kTarget);
  if (closing_)
    log->debug("the publisher's negotiation ended with the session: {}", error.debug());
  else
    log->error("failed to negotiate the publisher: {}", error.debug());
}

}  // namespace livekit::rtc_engine
