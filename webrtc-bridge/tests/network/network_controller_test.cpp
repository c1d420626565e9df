// The program's network controller around a scripted inner controller: the rate ceiling, probe
// capping, its own probes with their waits, drops, loss windows and the statistics line.
#include <gtest/gtest.h>

#include <api/rtc_event_log/rtc_event_log.h>
#include <api/transport/field_trial_based_config.h>

#include "livekit_ffi/network_controller.h"

namespace {

using livekit_ffi::ZorvNetworkController;
using webrtc::DataRate;
using webrtc::NetworkControlUpdate;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// Probes with this id or a higher one are the controller's own. The scripted library probes use
// small ids, so the two kinds can be told apart in one update.
constexpr int32_t kFirstOwnId = 16'777'216;

// Answers every message with the update queued for it (empty otherwise) and keeps the last
// constraints it saw.
struct ScriptedController : webrtc::NetworkControllerInterface {
  // Used up by the first message of any kind, so it must be queued directly before the call that
  // is meant to fetch it.
  NetworkControlUpdate next;
  // Written by both messages that carry constraints, so a test can check that each path passes on
  // the corrected values.
  std::optional<webrtc::TargetRateConstraints> constraints;
  int calls = 0;

  NetworkControlUpdate answer() {
    ++calls;
    // Hands over the queued update and leaves an empty one, so no target or probe is reported
    // twice.
    return std::exchange(next, NetworkControlUpdate{});
  }
  NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability) override { return answer(); }
  NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange m) override {
    constraints = m.constraints;
    return answer();
  }
  NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval) override { return answer(); }
  NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport) override { return answer(); }
  NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate) override { return answer(); }
  NetworkControlUpdate OnSentPacket(webrtc::SentPacket) override { return answer(); }
  NetworkControlUpdate OnReceivedPacket(webrtc::ReceivedPacket) override { return answer(); }
  NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig) override { return answer(); }
  NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints m) override {
    constraints = m;
    return answer();
  }
  NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport) override { return answer(); }
  NetworkControlUpdate OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback) override { return answer(); }
  NetworkControlUpdate OnNetworkStateEstimate(webrtc::NetworkStateEstimate) override { return answer(); }
};

Timestamp at_ms(int64_t ms) { return Timestamp::Millis(ms); }
DataRate kbps(int64_t k) { return DataRate::KilobitsPerSec(k); }

// Only the rate and the id matter to these tests; the other fields just make a complete probe.
webrtc::ProbeClusterConfig probe_at(DataRate rate, int32_t id = 1) {
  webrtc::ProbeClusterConfig p;
  p.at_time = at_ms(0);
  p.target_data_rate = rate;
  p.target_duration = TimeDelta::Millis(15);
  p.target_probe_count = 5;
  p.id = id;
  return p;
}

struct Harness {
  // Points into the controller owned by `c`, so it is valid only as long as `c` lives.
  ScriptedController* inner = nullptr;
  std::unique_ptr<ZorvNetworkController> c;

  explicit Harness(bool stats = false) {
    auto owned = std::make_unique<ScriptedController>();
    // The pointer has to be taken before the move, which leaves `owned` empty.
    inner = owned.get();
    c = std::make_unique<ZorvNetworkController>(std::move(owned), stats);
  }

  // The inner controller reports a new target rate at `t`.
  void target(DataRate rate, Timestamp t) {
    // The round-trip message is just a carrier: the scripted controller answers any message with
    // the queued update, and `t` becomes the time of the change.
    webrtc::TargetTransferRate target;
    target.at_time = t;
    target.target_rate = rate;
    inner->next.target_rate = target;
    webrtc::RoundTripTimeUpdate m;
    m.receive_time = t;
    (void)c->OnRoundTripTimeUpdate(m);
  }
  void allocated(DataRate rate, Timestamp t = at_ms(0)) {
    // Tells the controller how much the streams can use. Until this has been called it neither
    // caps probes nor sends its own.
    webrtc::StreamsConfig m;
    m.at_time = t;
    m.max_total_allocated_bitrate = rate;
    (void)c->OnStreamsConfig(m);
  }
  // The inner controller asks for a probe at `t`.
  void library_probe(Timestamp t) {
    // Goes through the same carrier message as target(). The controller notes the time of this
    // probe, and its own next probe has to keep a distance from it.
    inner->next.probe_cluster_configs.push_back(probe_at(kbps(500)));
    webrtc::RoundTripTimeUpdate m;
    m.receive_time = t;
    (void)c->OnRoundTripTimeUpdate(m);
  }
  NetworkControlUpdate interval(Timestamp t) {
    webrtc::ProcessInterval m;
    m.at_time = t;
    return c->OnProcessInterval(m);
  }
  void feedback(int received, int lost, Timestamp t) {
    webrtc::TransportPacketsFeedback m;
    m.feedback_time = t;
    for (int i = 0; i < received + lost; ++i) {
      webrtc::PacketResult p;
      // Packets past the first `received` keep their default receive time, which is infinite and
      // marks them as lost.
      if (i < received) p.receive_time = t;
      m.packet_feedbacks.push_back(p);
    }
    (void)c->OnTransportPacketsFeedback(m);
  }
  // The own probes in an update.
  static std::vector<webrtc::ProbeClusterConfig> own(const NetworkControlUpdate& u) {
    std::vector<webrtc::ProbeClusterConfig> out;
    for (auto& p : u.probe_cluster_configs)
      if (p.id >= kFirstOwnId) out.push_back(p);
    return out;
  }
};

// Inheriting the harness lets a test call its helpers directly, and every test starts with a new
// controller.
struct Controller : ::testing::Test, Harness {};

TEST_F(Controller, TheMaximumRateNeverStaysOpen) {
  struct Case {
    absl::optional<DataRate> max;
    DataRate expected;
  } cases[] = {
      {absl::nullopt, DataRate::BitsPerSec(60'000'000)},
      {DataRate::PlusInfinity(), DataRate::BitsPerSec(60'000'000)},
      {DataRate::MinusInfinity(), DataRate::BitsPerSec(60'000'000)},
      {kbps(10'000), kbps(10'000)},
  };
  // All cases share one controller. Each call replaces the constraints recorded by the inner one,
  // so no case sees the result of the case before.
  for (const auto& k : cases) {
    webrtc::TargetRateConstraints m;
    m.at_time = at_ms(0);
    m.max_data_rate = k.max;
    m.min_data_rate = kbps(30);
    m.starting_rate = kbps(300);
    (void)c->OnTargetRateConstraints(m);
    ASSERT_TRUE(inner->constraints && inner->constraints->max_data_rate);
    EXPECT_EQ(*inner->constraints->max_data_rate, k.expected);
    // Only the maximum is corrected; the minimum and the starting rate go through as given.
    EXPECT_EQ(*inner->constraints->min_data_rate, kbps(30));
    EXPECT_EQ(*inner->constraints->starting_rate, kbps(300));

    // A route change brings its own constraints, so the ceiling has to be applied on this path as
    // well.
    webrtc::NetworkRouteChange route;
    route.at_time = at_ms(0);
    route.constraints = m;
    (void)c->OnNetworkRouteChange(route);
    EXPECT_EQ(*inner->constraints->max_data_rate, k.expected);
  }
}

TEST_F(Controller, LibraryProbesAreCappedAtWhatTheStreamsCanUse) {
  allocated(kbps(2'500));
  inner->next.probe_cluster_configs = {probe_at(kbps(5'000), 1), probe_at(kbps(2'000), 2)};
  auto u = interval(at_ms(100));
  ASSERT_EQ(u.probe_cluster_configs.size(), 2u);
  // The cap lies somewhat above the 2,500 kbps allocated. 5,000 is lowered to 3,000, while 2,000
  // is already below the cap and stays.
  EXPECT_EQ(u.probe_cluster_configs[0].target_data_rate, kbps(3'000));
  EXPECT_EQ(u.probe_cluster_configs[1].target_data_rate, kbps(2'000));
  EXPECT_EQ(c->state().library_probes, 2u);
  // The time noted is that of the interval, 100 ms, and not the probe's own at_time of 0.
  EXPECT_EQ(c->state().last_probe_time, at_ms(100));
}

TEST_F(Controller, WithoutAStreamsConfigurationNothingIsCappedOrAdded) {
  // A target is known here, so the missing stream configuration is what holds the own probes back.
  target(kbps(1'000), at_ms(0));
  inner->next.probe_cluster_configs = {probe_at(kbps(50'000))};
  auto u = interval(at_ms(5'000));
  ASSERT_EQ(u.probe_cluster_configs.size(), 1u);
  EXPECT_EQ(u.probe_cluster_configs[0].target_data_rate, kbps(50'000));
  EXPECT_TRUE(own(interval(at_ms(10'000))).empty());
}

TEST_F(Controller, AnOwnProbeDoublesALaggingTarget) {
  allocated(kbps(3'000));
  target(kbps(1'000), at_ms(0));
  // Sets the last probe time to 0, from which the first wait is counted.
  library_probe(at_ms(0));
  EXPECT_TRUE(own(interval(at_ms(1'000))).empty());  // last probe 1 s ago: too soon
  auto probes = own(interval(at_ms(3'000)));
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].at_time, at_ms(3'000));
  // Twice the target of 1,000 kbps, which is still below the 3,000 allocated.
  EXPECT_EQ(probes[0].target_data_rate, kbps(2'000));
  EXPECT_EQ(probes[0].target_duration, TimeDelta::Millis(30));
  EXPECT_EQ(probes[0].target_probe_count, 5);
  EXPECT_EQ(probes[0].id, kFirstOwnId);
  EXPECT_EQ(c->state().own_probes_sent, 1u);
  EXPECT_TRUE(own(interval(at_ms(3'100))).empty());  // one pending at a time
  // It failed (judged at 3.4 s); the next comes 4 s after the last, with the next id.
  EXPECT_TRUE(own(interval(at_ms(3'400))).empty());
  // The probe left at 3.0 s and was judged 400 ms later without a higher target. The wait runs
  // from the sending and not from the judgement, so the next one is due at 7.0 s.
  EXPECT_EQ(c->state().own_probe_wait, TimeDelta::Seconds(4));
  EXPECT_TRUE(own(interval(at_ms(6'900))).empty());
  probes = own(interval(at_ms(7'000)));
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].id, kFirstOwnId + 1);
}

TEST_F(Controller, TheProbeRateIsTheSmallerOfDoubleAndAllocated) {
  struct Case {
    int64_t target_kbps;
    std::optional<int64_t> probe_kbps;
  } cases[] = {{2'000, 3'000}, {2'800, std::nullopt}, {2'699, 3'000}, {2'700, std::nullopt}, {500, 1'000}};
  for (const auto& k : cases) {
    // A new controller for each case, because a probe sent in one would make the next one wait.
    Harness fresh;
    fresh.allocated(kbps(3'000));
    fresh.target(kbps(k.target_kbps), at_ms(0));
    auto probes = own(fresh.interval(at_ms(3'000)));
    if (!k.probe_kbps) {
      EXPECT_TRUE(probes.empty()) << k.target_kbps;
      continue;
    }
    ASSERT_EQ(probes.size(), 1u) << k.target_kbps;
    EXPECT_EQ(probes[0].target_data_rate, kbps(*k.probe_kbps)) << k.target_kbps;
  }
}

TEST_F(Controller, ALiftedTargetShortensTheWait) {
  allocated(kbps(3'000));
  target(kbps(1'000), at_ms(0));
  ASSERT_EQ(own(interval(at_ms(3'000))).size(), 1u);
  // 15 % above the target the probe started from, and reported before the judgement at 3,400 ms,
  // so the probe counts as a success.
  target(kbps(1'150), at_ms(3'200));
  (void)interval(at_ms(3'399));  // not yet judged
  EXPECT_EQ(c->state().own_probes_lifted, 0u);
  (void)interval(at_ms(3'400));
  EXPECT_EQ(c->state().own_probes_lifted, 1u);
  EXPECT_EQ(c->state().own_probe_wait, TimeDelta::Millis(500));
  EXPECT_TRUE(own(interval(at_ms(3'499))).empty());
  // The short wait of 500 ms also runs from the sending at 3,000 ms.
  EXPECT_EQ(own(interval(at_ms(3'500))).size(), 1u);
}

TEST_F(Controller, FailuresDoubleTheWaitUpTo16Seconds) {
  allocated(kbps(3'000));
  target(kbps(1'000), at_ms(0));
  int64_t now = 3'000;
  // The target stays at 1,000 kbps, so each probe fails. They leave at 3, 7, 15 and 31 s, and the
  // last wait shows the limit of 16 s.
  for (int64_t expected_s : {4, 8, 16, 16}) {
    ASSERT_EQ(own(interval(at_ms(now))).size(), 1u) << now;
    (void)interval(at_ms(now + 400));
    EXPECT_EQ(c->state().own_probe_wait, TimeDelta::Seconds(expected_s));
    EXPECT_TRUE(own(interval(at_ms(now + expected_s * 1000 - 1))).empty());
    now += expected_s * 1000;
  }
}

TEST_F(Controller, AFallOfMoreThanTenPercentBlocksProbesForTwoSeconds) {
  allocated(kbps(3'000));
  target(kbps(2'000), at_ms(0));
  target(kbps(1'900), at_ms(1'000));  // 5 %: no drop
  // Minus infinity means that no fall has been noted yet.
  EXPECT_EQ(c->state().last_drop_time, Timestamp::MinusInfinity());
  target(kbps(2'000), at_ms(1'500));
  // 300 of 2,000 kbps is a fall of 15 %. Probes are blocked from here until 4,000 ms, although the
  // target lags far behind the 3,000 allocated.
  target(kbps(1'700), at_ms(2'000));
  EXPECT_EQ(c->state().last_drop_time, at_ms(2'000));
  EXPECT_TRUE(own(interval(at_ms(3'999))).empty());
  EXPECT_EQ(own(interval(at_ms(4'000))).size(), 1u);
}

TEST_F(Controller, LossAboveTwoPercentInAFullWindowBlocksProbes) {
  allocated(kbps(3'000));
  target(kbps(1'000), at_ms(0));
  library_probe(at_ms(0));
  (void)interval(at_ms(0));  // opens the first loss window
  // A quarter of these packets is lost, but 20 are not enough for the window to be judged, so the
  // ratio stays at 0.
  feedback(15, 5, at_ms(500));
  EXPECT_EQ(own(interval(at_ms(2'000))).size(), 1u);  // 20 packets: too few to count
  EXPECT_EQ(c->state().loss_ratio, 0.0);

  // Starts over with a separate controller, because the first one has already sent a probe.
  Harness lossy;
  lossy.allocated(kbps(3'000));
  lossy.target(kbps(1'000), at_ms(0));
  lossy.library_probe(at_ms(0));
  (void)lossy.interval(at_ms(0));
  // One packet more than before makes 21, enough to count, and 5 lost is about 24 %.
  lossy.feedback(16, 5, at_ms(500));
  EXPECT_TRUE(own(lossy.interval(at_ms(2'000))).empty());
  EXPECT_NEAR(lossy.c->state().loss_ratio, 5.0 / 21.0, 1e-12);
  // This belongs to the second window, from 2,000 to 4,000 ms. Until it closes, the high ratio of
  // the first one still blocks probes.
  lossy.feedback(100, 2, at_ms(3'000));
  EXPECT_TRUE(own(lossy.interval(at_ms(3'500))).empty());  // window still open
  EXPECT_EQ(own(lossy.interval(at_ms(4'000))).size(), 1u);  // 2/102 ≤ 2 %
}

TEST_F(Controller, NothingWhileTheNetworkIsDown) {
  allocated(kbps(3'000));
  target(kbps(1'000), at_ms(0));
  webrtc::NetworkAvailability down;
  down.at_time = at_ms(0);
  down.network_available = false;
  (void)c->OnNetworkAvailability(down);
  // The same target and allocation lead to a probe at 3 s in the other tests, so the network state
  // alone holds it back here.
  EXPECT_TRUE(own(interval(at_ms(3'000))).empty());
}

struct WithStats : ::testing::Test, Harness {
  WithStats() : Harness(true) {}
};

TEST_F(WithStats, OneLineASecondThenTheCountersStartOver) {
  allocated(kbps(3'000));
  target(kbps(1'000), at_ms(0));
  library_probe(at_ms(0));
  (void)interval(at_ms(0));  // starts the clock
  EXPECT_EQ(c->state().last_stats_time, at_ms(0));
  webrtc::SentPacket sent;
  sent.send_time = at_ms(10);
  sent.size = webrtc::DataSize::Bytes(125'000);
  (void)c->OnSentPacket(sent);
  // The own probe and the statistics fall into the same interval. The counters read 0 afterwards,
  // so the reset comes after the probe has been counted.
  ASSERT_EQ(own(interval(at_ms(2'000))).size(), 1u);
  EXPECT_EQ(c->state().last_stats_time, at_ms(2'000));
  EXPECT_EQ(c->state().own_probes_sent, 0u);
  EXPECT_EQ(c->state().library_probes, 0u);
  EXPECT_EQ(c->state().sent_bytes, webrtc::DataSize::Zero());

  ZorvNetworkController::State s;
  s.last_target_rate = DataRate::BitsPerSec(1'234'567);
  // 250,000 bytes are 2,000,000 bits, which over the 2 s passed in gives sent_kbps=1000.
  s.sent_bytes = webrtc::DataSize::Bytes(250'000);
  s.max_allocated_rate = kbps(3'000);
  s.loss_ratio = 5.0 / 21.0;
  // Printed as own_probes in the line, while own_probes_sent appears as our_probes. The different
  // values 2 and 1 show which is which.
  s.library_probes = 2;
  s.own_probes_sent = 1;
  s.own_probes_lifted = 1;
  s.own_probe_wait = TimeDelta::Millis(500);
  EXPECT_EQ(livekit_ffi::bwe_stats_line(s, TimeDelta::Seconds(2)),
            "zorv bwe: target_kbps=1235 sent_kbps=1000 max_kbps=3000 loss=0.238095 own_probes=2 our_probes=1 "
            "lifted=1 wait_ms=500");
}

TEST_F(Controller, WithoutStatisticsTheClockNeverStarts) {
  (void)interval(at_ms(0));
  (void)interval(at_ms(5'000));
  // Plus infinity means that the clock has not started. Five seconds of intervals leave it so when
  // statistics are off.
  EXPECT_EQ(c->state().last_stats_time, Timestamp::PlusInfinity());
}

// Hands out scripted controllers and keeps the configuration it was asked with.
struct ScriptedFactory : webrtc::NetworkControllerFactoryInterface {
  // Stays empty until Create is called, so a test can tell whether the request reached the inner
  // factory.
  std::optional<webrtc::NetworkControllerConfig> config;
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig c) override {
    config = c;
    return std::make_unique<ScriptedController>();
  }
  TimeDelta GetProcessInterval() const override { return TimeDelta::Millis(25); }
};

TEST(ControllerFactory, CreatesWithTheCeilingAndReadsTheStatisticsSwitchEachTime) {
  auto scripted = std::make_unique<ScriptedFactory>();
  // Taken before the move, to look at the recorded configuration later. The outer factory owns the
  // object from then on.
  auto* inner = scripted.get();
  livekit_ffi::ZorvNetworkControllerFactory factory(std::move(scripted));
  EXPECT_EQ(factory.GetProcessInterval(), TimeDelta::Millis(25));

  webrtc::NetworkControllerConfig config;
  // No maximum is set, so the outer factory has to fill in the ceiling before it asks the inner
  // one.
  config.constraints.starting_rate = kbps(300);
  ::unsetenv("ZORV_VIDEO_STATS");
  auto quiet = factory.Create(config);
  ASSERT_TRUE(inner->config);
  EXPECT_EQ(inner->config->constraints.max_data_rate, DataRate::BitsPerSec(60'000'000));
  EXPECT_EQ(inner->config->constraints.starting_rate, kbps(300));
  // The cast is unchecked; it relies on the factory wrapping whatever the inner one creates in
  // this type.
  EXPECT_FALSE(static_cast<ZorvNetworkController&>(*quiet).state().stats_enabled);

  // A finite maximum below the ceiling passes through unchanged.
  config.constraints.max_data_rate = kbps(10'000);
  ::setenv("ZORV_VIDEO_STATS", "", 1);  // any value, even empty
  auto talking = factory.Create(config);
  EXPECT_EQ(inner->config->constraints.max_data_rate, kbps(10'000));
  EXPECT_TRUE(static_cast<ZorvNetworkController&>(*talking).state().stats_enabled);
  ::unsetenv("ZORV_VIDEO_STATS");
}

TEST(ControllerFactory, WrapsGoogCcWithTheCeiling) {
  // Built without an inner factory, it uses GoogCC, so this test runs the real controller and not
  // the scripted one.
  livekit_ffi::ZorvNetworkControllerFactory factory;
  EXPECT_GT(factory.GetProcessInterval(), TimeDelta::Zero());
  // The configuration holds plain pointers to the log and the trials. Both are declared before the
  // controller so that they outlive it.
  webrtc::RtcEventLogNull event_log;
  webrtc::FieldTrialBasedConfig trials;
  webrtc::NetworkControllerConfig config;
  config.event_log = &event_log;
  config.key_value_config = &trials;
  config.constraints.at_time = at_ms(0);
  config.constraints.starting_rate = kbps(300);
  auto controller = factory.Create(config);
  ASSERT_TRUE(controller);
  // GoogCC answers the first interval with its initial probes and a target at the start rate.
  webrtc::ProcessInterval m;
  m.at_time = at_ms(0);
  auto u = controller->OnProcessInterval(m);
  ASSERT_TRUE(u.target_rate);
  EXPECT_EQ(u.target_rate->target_rate, kbps(300));
}

}  // namespace
