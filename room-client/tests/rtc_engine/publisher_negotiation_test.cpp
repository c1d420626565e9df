#include <gtest/gtest.h>

#include <thread>

#include "zorv_test/log_lines.h"
#include "rtc_engine/publisher_negotiation.h"
#include "zorv_rt/runtime.h"
#include "zorv_test/eventually.h"

namespace livekit::rtc_engine {
namespace {

using namespace std::chrono_literals;

using zorv_test::eventually;

class NegotiationTest : public ::testing::Test {
 protected:
  // options() reads clock_, so clock_ has to stay declared ahead of rt_; the other way round the
  // runtime would be built from a pointer not yet set.
  NegotiationTest() : rt_(options()) {}
  zorv_rt::RuntimeOptions options() {
    zorv_rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = clock_;
    return o;
  }

  std::shared_ptr<PublisherNegotiation> make(bool fast, bool fail = false) {
    return std::make_shared<PublisherNegotiation>(
        NegotiationOptions{fast, 10s, 150ms}, [this, fail]() -> boost::asio::awaitable<EngineResult> {
          // Counted before the hold and before the failure, so a test can see an offer that is
          // still being made, and failed offers count too.
          ++offers_;
          while (hold_offer_) std::this_thread::sleep_for(1ms);  // an offer still being made
          if (fail) co_return std::unexpected(EngineError::internal("no offer"));
          co_return EngineResult{};
        });
  }

  void request(const std::shared_ptr<PublisherNegotiation>& n) {
    // Returns once the request is queued, not once an offer is made, which is why the tests poll
    // afterwards.
    rt_.block_on([](std::shared_ptr<PublisherNegotiation> n) -> boost::asio::awaitable<void> {
      n->queue_negotiation();
      co_return;
    }(n));
  }

  // Lets spawned tasks reach their waits before the clock moves.
  void settle() { std::this_thread::sleep_for(30ms); }

  std::shared_ptr<zorv_rt::ManualClock> clock_ = std::make_shared<zorv_rt::ManualClock>();
  zorv_rt::Runtime rt_;
  std::atomic<int> offers_{0};
  std::atomic<bool> hold_offer_{false};
};

TEST_F(NegotiationTest, FastModeRequestsDuringTheWaitGiveOneMoreOffer) {
  auto n = make(true);
  request(n);
  ASSERT_TRUE(eventually([&] { return offers_ == 1; }));
  request(n);
  request(n);
  request(n);
  // The three requests collapse into one pending retry, so the first answer leads to offer 2 and
  // the second answer finds nothing left to do.
  EXPECT_EQ(n->state(), NegotiationState::RetryPending);
  n->answer_applied();
  ASSERT_TRUE(eventually([&] { return offers_ == 2; }));
  n->answer_applied();
  ASSERT_TRUE(eventually([&] { return n->state() == NegotiationState::Idle; }));
  // Gives a surplus third offer time to show up before the count is checked.
  settle();
  EXPECT_EQ(offers_, 2);
  EXPECT_TRUE(n->negotiation_requested());
}

TEST_F(NegotiationTest, AnAnswerWakesTheWaitingLoopAndSaysSo) {
  zorv_test::LogLines log({"livekit::rtc_engine::rtc_session"});
  auto n = make(true);
  n->answer_applied();  // nobody waits: nothing to say
  EXPECT_FALSE(log.has("answer received"));
  request(n);
  // The answer has to come after this line is logged: as the call above shows, an answer with no
  // waiter leaves no trace.
  ASSERT_TRUE(eventually([&] { return log.has("offer sent, waiting for answer..."); }));
  n->answer_applied();
  ASSERT_TRUE(eventually([&] { return n->state() == NegotiationState::Idle; }));
  EXPECT_EQ(log.with("answer received, notifying negotiation loop").size(), 1u);
  EXPECT_TRUE(log.has("answer received successfully"));
}

TEST_F(NegotiationTest, FastModeGivesUpWaitingAfterTheAnswerWait) {
  auto n = make(true);
  request(n);
  ASSERT_TRUE(eventually([&] { return offers_ == 1; }));
  // The wait must be registered before the clock moves; started after the advance, it would end at
  // 19 s instead of 10 s.
  settle();
  clock_->advance(9s);
  settle();
  EXPECT_EQ(n->state(), NegotiationState::Running);
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return n->state() == NegotiationState::Idle; }));
  request(n);  // a later request starts a new task
  ASSERT_TRUE(eventually([&] { return offers_ == 2; }));
}

TEST_F(NegotiationTest, FastModeFailedOfferEndsWithoutWaiting) {
  auto n = make(true, /*fail=*/true);
  request(n);
  // The clock never moves here, so Idle can't come from the 10 s answer wait running out.
  ASSERT_TRUE(eventually([&] { return offers_ == 1 && n->state() == NegotiationState::Idle; }));
}

TEST_F(NegotiationTest, AFailedOfferIsAnErrorUnlessTheSessionIsClosing) {
  using spdlog::level::level_enum;
  zorv_test::LogLines log({"livekit::rtc_engine::rtc_session"});
  for (bool fast : {true, false}) {
    auto before = make(fast, /*fail=*/true);
    auto closing = make(fast, /*fail=*/true);
    closing->session_closing();
    for (const auto& n : {before, closing}) {
      // The counter runs on across all four negotiations, so each one is measured from its own
      // start.
      int offers = offers_;
      request(n);
      settle();
      clock_->advance(150ms);  // the debounced offer's delay
      ASSERT_TRUE(eventually([&] { return offers_ == offers + 1; }));
    }
  }
  // The count rises before the callback returns its error, so the log lines may come later than
  // the offers seen above.
  ASSERT_TRUE(eventually([&] { return log.levels_of("the publisher's negotiation ended with the session").size() == 2; }));
  EXPECT_EQ(log.levels_of("failed to negotiate the publisher"), (std::vector<level_enum>{level_enum::err, level_enum::err}));
  EXPECT_EQ(log.levels_of("the publisher's negotiation ended with the session"),
            (std::vector<level_enum>{level_enum::debug, level_enum::debug}));
}

TEST_F(NegotiationTest, DebouncedModeOfferComesAfterTheLastRequest) {
  auto n = make(false);
  request(n);
  // Requests fall at 0, 100, 200 and 300 ms. At 400 ms only 100 ms have passed since the last one,
  // so the offer is due at 450 ms; without restarts it would have come at 150 ms.
  for (int i = 0; i < 3; ++i) {
    settle();
    clock_->advance(100ms);
    request(n);
  }
  settle();
  clock_->advance(100ms);
  settle();
  EXPECT_EQ(offers_, 0) << "each request restarts the delay";
  clock_->advance(50ms);
  ASSERT_TRUE(eventually([&] { return offers_ == 1; }));
  request(n);  // the job ran: a new debouncer
  settle();
  clock_->advance(150ms);
  ASSERT_TRUE(eventually([&] { return offers_ == 2; }));
}

TEST_F(NegotiationTest, DebouncedModeRequestWhileTheOfferIsMadeGivesAnotherOffer) {
  // A track added while the previous offer is being made must reach the server in a later one.
  auto n = make(false);
  // Set before the request, so the first offer is sure to be stuck in the callback when the second
  // request arrives.
  hold_offer_ = true;
  request(n);
  settle();
  clock_->advance(150ms);
  ASSERT_TRUE(eventually([&] { return offers_ == 1; }));
  request(n);
  hold_offer_ = false;
  settle();
  clock_->advance(150ms);
  ASSERT_TRUE(eventually([&] { return offers_ == 2; }));
}

}  // namespace
}  // namespace livekit::rtc_engine
