#pragma once
// The program's send-side congestion controller: the library's GoogCC with a ceiling on the
// rate it may reach, probe clusters capped to what the streams can use, probes of its own that
// lift a lagging target when the network is quiet, and an optional statistics line a second
// (ZORV_VIDEO_STATS). The library calls every operation of one controller on one task queue.
#include <api/transport/goog_cc_factory.h>
#include <api/transport/network_control.h>

#include <cstdint>
#include <memory>
#include <string>

namespace livekit_ffi {

// A missing or infinite maximum rate becomes 60 Mbps; minimum and starting rates stay.
void cap_max_rate(webrtc::TargetRateConstraints& constraints);

class ZorvNetworkController final : public webrtc::NetworkControllerInterface {
 public:
  struct State {
    bool stats_enabled = false;
    bool network_available = true;
    webrtc::DataRate last_target_rate = webrtc::DataRate::PlusInfinity();
    webrtc::DataRate max_allocated_rate = webrtc::DataRate::Zero();
    webrtc::Timestamp last_drop_time = webrtc::Timestamp::MinusInfinity();
    webrtc::Timestamp last_probe_time = webrtc::Timestamp::MinusInfinity();
    webrtc::Timestamp own_probe_started = webrtc::Timestamp::PlusInfinity();  // none pending
    webrtc::DataRate rate_before_own_probe = webrtc::DataRate::Zero();
    webrtc::TimeDelta own_probe_wait = webrtc::TimeDelta::Seconds(2);
    uint32_t next_probe_id = 1u << 24;  // above the ids GoogCC hands out
    int64_t lost_packets = 0;
    int64_t received_packets = 0;
    double loss_ratio = 0;
    webrtc::Timestamp loss_window_start = webrtc::Timestamp::MinusInfinity();
    webrtc::DataSize sent_bytes = webrtc::DataSize::Zero();
    webrtc::Timestamp last_stats_time = webrtc::Timestamp::PlusInfinity();
    uint32_t library_probes = 0;
    uint32_t own_probes_sent = 0;
    uint32_t own_probes_lifted = 0;
  };

  ZorvNetworkController(std::unique_ptr<webrtc::NetworkControllerInterface> inner, bool stats_enabled);
  ~ZorvNetworkController() override;

  webrtc::NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability msg) override;
  webrtc::NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange msg) override;
  webrtc::NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval msg) override;
  webrtc::NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport msg) override;
  webrtc::NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate msg) override;
  webrtc::NetworkControlUpdate OnSentPacket(webrtc::SentPacket msg) override;
  webrtc::NetworkControlUpdate OnReceivedPacket(webrtc::ReceivedPacket msg) override;
  webrtc::NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig msg) override;
  webrtc::NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints msg) override;
  webrtc::NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport msg) override;
  webrtc::NetworkControlUpdate OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback msg) override;
  webrtc::NetworkControlUpdate OnNetworkStateEstimate(webrtc::NetworkStateEstimate msg) override;

  const State& state() const { return state_; }

 private:
  webrtc::NetworkControlUpdate post_process(webrtc::NetworkControlUpdate update, webrtc::Timestamp t);
  void judge_own_probe(webrtc::Timestamp now);
  void close_loss_window(webrtc::Timestamp now);
  void consider_own_probe(webrtc::NetworkControlUpdate& update, webrtc::Timestamp now);
  void write_stats_line(webrtc::Timestamp now);

  std::unique_ptr<webrtc::NetworkControllerInterface> inner_;
  State state_;
};

// The statistics line's text for the given counters (without the library's log prefix).
std::string bwe_stats_line(const ZorvNetworkController::State& state, webrtc::TimeDelta elapsed);

class ZorvNetworkControllerFactory final : public webrtc::NetworkControllerFactoryInterface {
 public:
  // Over GoogCC with the library's default configuration.
  ZorvNetworkControllerFactory();
  // Over another controller factory (tests).
  explicit ZorvNetworkControllerFactory(std::unique_ptr<webrtc::NetworkControllerFactoryInterface> inner);
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig config) override;
  webrtc::TimeDelta GetProcessInterval() const override;

 private:
  std::unique_ptr<webrtc::NetworkControllerFactoryInterface> inner_;
};

}  // namespace livekit_ffi
