/*
 * Wraps another network controller, GoogCC by default, forwarding events to it and adjusting the
 * updates it returns. The handlers record packet counts, sent bytes and the allocation limit,
 * while post_process tracks the target rate and caps probes. OnProcessInterval also drives the
 * wrapper's own probing, which tests whether the target can rise faster and waits longer after
 * each failure. The steps share state_ without a lock, so calls must not overlap.
 */
#include "livekit_ffi/network_controller.h"

#include <rtc_base/logging.h>

#include <zorv_rt/env.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace livekit_ffi {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::NetworkControlUpdate;
using webrtc::TimeDelta;
using webrtc::Timestamp;

constexpr DataRate kMaxRateCeiling = DataRate::BitsPerSec(60'000'000);
constexpr TimeDelta kJudgeAfter = TimeDelta::Millis(400);
constexpr TimeDelta kLossWindow = TimeDelta::Seconds(2);
constexpr TimeDelta kQuietAfterDrop = TimeDelta::Seconds(2);
constexpr TimeDelta kWaitAfterSuccess = TimeDelta::Millis(500);
constexpr TimeDelta kLongestWait = TimeDelta::Seconds(16);
constexpr TimeDelta kStatsPeriod = TimeDelta::Seconds(1);

// `rate` × `factor` in bits per second, rounded to whole bits, halves away from zero; an
// infinite rate stays infinite.
double scaled_bps(DataRate rate, double factor) {
  double bps = rate.bps<double>() * factor;
  // The finite test comes first because llround has no specified result for infinity.
  return std::isfinite(bps) ? static_cast<double>(std::llround(bps)) : bps;
}

// now − then, where an infinite end decides the sign; `now` wins when both are infinite.
TimeDelta since(Timestamp now, Timestamp then) {
  // Infinite ends are settled here so that the subtraction sees finite times. A `then` of minus
  // infinity gives an infinite span, which satisfies any minimum wait.
  if (now.IsPlusInfinity() || then.IsMinusInfinity()) return TimeDelta::PlusInfinity();
  if (now.IsMinusInfinity() || then.IsPlusInfinity()) return TimeDelta::MinusInfinity();
  return now - then;
}

std::string kbps_text(double bps) {
  if (!std::isfinite(bps)) return bps > 0 ? "inf" : "-inf";
  return std::to_string(std::llround(bps / 1000.0));
}

}  // namespace

void cap_max_rate(webrtc::TargetRateConstraints& constraints) {
  // Replaces just a missing or infinite maximum; a finite one passes unchanged, even above the
  // ceiling.
  if (!constraints.max_data_rate || constraints.max_data_rate->IsInfinite())
    constraints.max_data_rate = kMaxRateCeiling;
}

ZorvNetworkController::ZorvNetworkController(std::unique_ptr<webrtc::NetworkControllerInterface> inner,
                                             bool stats_enabled)
    : inner_(std::move(inner)) {
  state_.stats_enabled = stats_enabled;
}

ZorvNetworkController::~ZorvNetworkController() = default;

NetworkControlUpdate ZorvNetworkController::OnNetworkAvailability(webrtc::NetworkAvailability msg) {
  state_.network_available = msg.network_available;
  auto at = msg.at_time;
  return post_process(inner_->OnNetworkAvailability(msg), at);
}

NetworkControlUpdate ZorvNetworkController::OnNetworkRouteChange(webrtc::NetworkRouteChange msg) {
  cap_max_rate(msg.constraints);
  // Copied out first: the order in which the arguments of the call below are evaluated is not
  // fixed, so the message could already be moved from.
  auto at = msg.at_time;
  return post_process(inner_->OnNetworkRouteChange(std::move(msg)), at);
}

NetworkControlUpdate ZorvNetworkController::OnProcessInterval(webrtc::ProcessInterval msg) {
  auto now = msg.at_time;
  // Runs before the steps below so that they judge by the target rate of this very interval.
  auto update = post_process(inner_->OnProcessInterval(std::move(msg)), now);
  // Judging frees the pending slot and sets the wait, and closing the window refreshes the loss
  // ratio. consider_own_probe reads all three, so it comes after both.
  judge_own_probe(now);
  close_loss_window(now);
  // The probe is added after post_process, so it is not counted among the library's probes.
  consider_own_probe(update, now);
  write_stats_line(now);
  return update;
}

NetworkControlUpdate ZorvNetworkController::OnRemoteBitrateReport(webrtc::RemoteBitrateReport msg) {
  auto at = msg.receive_time;
  return post_process(inner_->OnRemoteBitrateReport(msg), at);
}

NetworkControlUpdate ZorvNetworkController::OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate msg) {
  auto at = msg.receive_time;
  return post_process(inner_->OnRoundTripTimeUpdate(msg), at);
}

NetworkControlUpdate ZorvNetworkController::OnSentPacket(webrtc::SentPacket msg) {
  // Once infinite, the total stays so until a statistics period resets it; the addition below gets
  // finite operands.
  if (state_.sent_bytes.IsPlusInfinity() || msg.size.IsPlusInfinity())
    state_.sent_bytes = DataSize::Infinity();
  else if (msg.size.IsFinite())
    state_.sent_bytes += msg.size;
  auto at = msg.send_time;
  return post_process(inner_->OnSentPacket(std::move(msg)), at);
}

NetworkControlUpdate ZorvNetworkController::OnReceivedPacket(webrtc::ReceivedPacket msg) {
  auto at = msg.receive_time;
  return post_process(inner_->OnReceivedPacket(msg), at);
}

NetworkControlUpdate ZorvNetworkController::OnStreamsConfig(webrtc::StreamsConfig msg) {
  // A message without a limit leaves the previous one in force.
  if (msg.max_total_allocated_bitrate) state_.max_allocated_rate = *msg.max_total_allocated_bitrate;
  auto at = msg.at_time;
  return post_process(inner_->OnStreamsConfig(std::move(msg)), at);
}

NetworkControlUpdate ZorvNetworkController::OnTargetRateConstraints(webrtc::TargetRateConstraints msg) {
  cap_max_rate(msg);
  auto at = msg.at_time;
  return post_process(inner_->OnTargetRateConstraints(std::move(msg)), at);
}

NetworkControlUpdate ZorvNetworkController::OnTransportLossReport(webrtc::TransportLossReport msg) {
  auto at = msg.receive_time;
  return post_process(inner_->OnTransportLossReport(msg), at);
}

NetworkControlUpdate ZorvNetworkController::OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback msg) {
  for (const auto& packet : msg.packet_feedbacks) {
    // The library marks a lost packet by an infinite receive time.
    if (packet.receive_time.IsPlusInfinity())
      ++state_.lost_packets;
    else
      ++state_.received_packets;
  }
  auto at = msg.feedback_time;
  return post_process(inner_->OnTransportPacketsFeedback(std::move(msg)), at);
}

NetworkControlUpdate ZorvNetworkController::OnNetworkStateEstimate(webrtc::NetworkStateEstimate msg) {
  auto at = msg.update_time;
  return post_process(inner_->OnNetworkStateEstimate(msg), at);
}

NetworkControlUpdate ZorvNetworkController::post_process(NetworkControlUpdate update, Timestamp t) {
  if (update.target_rate) {
    DataRate rate = update.target_rate->target_rate;
    // A drop means falling below 90% of the previous target: from 1,000,000 bps, 899,999 counts
    // and 900,000 does not. A slow decline in smaller steps is therefore not a drop.
    if (state_.last_target_rate.IsFinite() && t.IsFinite() &&
        rate.bps<double>() < scaled_bps(state_.last_target_rate, 0.9))
      state_.last_drop_time = t;
    state_.last_target_rate = rate;
  }
  if (!update.probe_cluster_configs.empty() && t.IsFinite()) {
    state_.library_probes += static_cast<uint32_t>(update.probe_cluster_configs.size());
    // The maximum keeps an update with an older time from moving the last probe back and
    // shortening the wait.
    state_.last_probe_time = std::max(state_.last_probe_time, t);
  }
  if (!state_.max_allocated_rate.IsZero() && state_.max_allocated_rate.IsFinite()) {
    // With 1,000,000 bps allocated, probes are held to 1,200,000. A zero or infinite allocation
    // leaves them as they came.
    DataRate cap = DataRate::BitsPerSec(static_cast<int64_t>(scaled_bps(state_.max_allocated_rate, 1.2)));
    for (auto& probe : update.probe_cluster_configs)
      probe.target_data_rate = std::min(probe.target_data_rate, cap);
  }
  return update;
}

void ZorvNetworkController::judge_own_probe(Timestamp now) {
  // A start time that is not finite means no probe is pending.
  if (!state_.own_probe_started.IsFinite() || now.IsMinusInfinity()) return;
  if (!now.IsPlusInfinity() && now - state_.own_probe_started < kJudgeAfter) return;
  // The probe succeeded if the target is now at least 15% above the rate before it: 1,000,000 bps
  // must have become 1,150,000.
  bool lifted = state_.last_target_rate.IsFinite()
                    ? state_.last_target_rate.bps<double>() >= scaled_bps(state_.rate_before_own_probe, 1.15)
                    : state_.last_target_rate.IsPlusInfinity();
  if (lifted) {
    ++state_.own_probes_lifted;
    state_.own_probe_wait = kWaitAfterSuccess;
  } else {
    // After a success the wait is 500 ms; failures in a row then make it 1, 2, 4, 8 and 16 s,
    // where it stays.
    state_.own_probe_wait = std::min(state_.own_probe_wait * 2, kLongestWait);
  }
  // Clears the pending mark, without which consider_own_probe would refuse further probes.
  state_.own_probe_started = Timestamp::PlusInfinity();
}

void ZorvNetworkController::close_loss_window(Timestamp now) {
  // A start of minus infinity closes the window at once, which gives the next one a real start.
  bool close = now.IsPlusInfinity() || state_.loss_window_start.IsMinusInfinity() ||
               (now.IsFinite() && state_.loss_window_start.IsFinite() && now - state_.loss_window_start >= kLossWindow);
  if (!close) return;
  int64_t total = state_.lost_packets + state_.received_packets;
  // Up to 20 packets count as no loss, since one lost packet would weigh too much: 1 of 20 gives
  // 0, while 1 of 21 gives about 0.048, enough to hold back a probe.
  state_.loss_ratio = total > 20 ? static_cast<double>(state_.lost_packets) / static_cast<double>(total) : 0.0;
  state_.lost_packets = 0;
  state_.received_packets = 0;
  state_.loss_window_start = now;
}

void ZorvNetworkController::consider_own_probe(NetworkControlUpdate& update, Timestamp now) {
  const auto& s = state_;
  if (!s.network_available) return;
  if (!s.last_target_rate.IsFinite() || s.last_target_rate.IsZero()) return;
  if (s.max_allocated_rate.IsZero()) return;
  if (s.own_probe_started.IsFinite()) return;  // one pending at a time
  // Close to the allocation there is little to gain: with 2,000,000 bps allocated, probing stops
  // once the target reaches 1,800,000.
  if (s.last_target_rate.bps<double>() >= scaled_bps(s.max_allocated_rate, 0.9)) return;
  if (since(now, s.last_probe_time) < s.own_probe_wait) return;
  // Holds probes back for two seconds after a drop; a drop time of minus infinity counts as quiet.
  bool quiet = now.IsPlusInfinity() || s.last_drop_time.IsMinusInfinity() ||
               (!now.IsMinusInfinity() && !s.last_drop_time.IsPlusInfinity() && now - s.last_drop_time >= kQuietAfterDrop);
  if (!quiet) return;
  if (s.loss_ratio > 0.02) return;

  webrtc::ProbeClusterConfig probe;
  probe.at_time = now;
  // Aims at twice the target but not above the allocation: a target of 600,000 bps gives 1,200,000
  // under a 2,000,000 limit and 1,000,000 under a 1,000,000 limit.
  probe.target_data_rate = std::min(s.max_allocated_rate, s.last_target_rate * 2);
  probe.target_duration = TimeDelta::Millis(30);
  probe.target_probe_count = 5;
  // This library's probe cluster has no minimum probe delta; its prober keeps its own default.
  probe.id = static_cast<int32_t>(state_.next_probe_id++);
  update.probe_cluster_configs.push_back(probe);

  ++state_.own_probes_sent;
  // Kept as the baseline for judge_own_probe, because the target may move before the verdict.
  state_.rate_before_own_probe = s.last_target_rate;
  state_.own_probe_started = now;
  state_.last_probe_time = now;
}

std::string bwe_stats_line(const ZorvNetworkController::State& s, TimeDelta elapsed) {
  // An infinite span reports 0, which also avoids dividing infinity by infinity. Otherwise
  // `elapsed` must not be zero; 125,000 bytes over 2 s give 500,000 bps.
  double sent_bps = elapsed.IsPlusInfinity() ? 0.0 : s.sent_bytes.bytes<double>() * 8.0 / elapsed.seconds<double>();
  char loss[32];
  std::snprintf(loss, sizeof loss, "%g", s.loss_ratio);
  std::string line = "zorv bwe: target_kbps=" + kbps_text(s.last_target_rate.bps<double>());
  line += " sent_kbps=" + kbps_text(sent_bps);
  line += " max_kbps=" + kbps_text(s.max_allocated_rate.bps<double>());
  line += std::string(" loss=") + loss;
  // The key own_probes carries the library's count and our_probes this wrapper's, so anyone
  // reading the log must keep the two apart.
  line += " own_probes=" + std::to_string(s.library_probes);
  line += " our_probes=" + std::to_string(s.own_probes_sent);
  line += " lifted=" + std::to_string(s.own_probes_lifted);
  line += " wait_ms=" + std::to_string(std::llround(s.own_probe_wait.ms<double>()));
  return line;
}

void ZorvNetworkController::write_stats_line(Timestamp now) {
  if (!state_.stats_enabled) return;
  if (state_.last_stats_time.IsInfinite()) {
    state_.last_stats_time = now;  // the first interval only starts the clock
    return;
  }
  if (now.IsMinusInfinity()) return;
  TimeDelta elapsed = now.IsPlusInfinity() ? TimeDelta::PlusInfinity() : now - state_.last_stats_time;
  if (elapsed < kStatsPeriod) return;
  // The level check saves building the text when it would not be logged; the counters below
  // restart either way.
  if (RTC_LOG_CHECK_LEVEL(LS_INFO)) RTC_LOG(LS_INFO) << bwe_stats_line(state_, elapsed);
  // These cover one period. The loss ratio, the rates and the wait carry over because probing
  // depends on them.
  state_.sent_bytes = DataSize::Zero();
  state_.library_probes = 0;
  state_.own_probes_sent = 0;
  state_.own_probes_lifted = 0;
  state_.last_stats_time = now;
}

ZorvNetworkControllerFactory::ZorvNetworkControllerFactory()
    : inner_(std::make_unique<webrtc::GoogCcNetworkControllerFactory>(webrtc::GoogCcFactoryConfig{})) {}

ZorvNetworkControllerFactory::ZorvNetworkControllerFactory(
    std::unique_ptr<webrtc::NetworkControllerFactoryInterface> inner)
    : inner_(std::move(inner)) {}

std::unique_ptr<webrtc::NetworkControllerInterface> ZorvNetworkControllerFactory::Create(
    webrtc::NetworkControllerConfig config) {
  // Capped before the inner controller is made, so it starts under the same ceiling that later
  // constraint messages get.
  cap_max_rate(config.constraints);
  auto inner = inner_->Create(config);
  // Presence of the variable is enough, so even an empty value turns statistics on. It is read at
  // each creation, and a controller keeps what it was given.
  return std::make_unique<ZorvNetworkController>(std::move(inner),
                                                 zorv_rt::env_var("ZORV_VIDEO_STATS").has_value());
}

webrtc::TimeDelta ZorvNetworkControllerFactory::GetProcessInterval() const { return inner_->GetProcessInterval(); }

}  // namespace livekit_ffi
