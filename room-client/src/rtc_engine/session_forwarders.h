#pragma once
// The callbacks the session hands the WebRTC library. They run on the library's signaling
// thread: each copies what it is given and hands it on, nothing more.
#include <atomic>
#include <memory>
#include <optional>

#include "rtc_engine/session_impl.h"
#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/log.h"
#include "webrtc_bridge/data_channel.h"
#include "webrtc_bridge/peer_connection_factory.h"

namespace livekit::rtc_engine::session_detail {

namespace pcf = webrtc_bridge::peer_connection_factory::ffi;
namespace dcf = webrtc_bridge::data_channel::ffi;

struct PeerForwarder final : pcf::PeerConnectionObserver {
  PeerForwarder(RtcEventSender tx, TransportTarget target) : tx(std::move(tx)), target(target) {}
  RtcEventSender tx;
  TransportTarget target;
  void on_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> c) override {
    (void)tx.send(RtcEvent{RtcEvent::IceCandidate{target, c->sdp_mid(), c->sdp_mline_index(), c->candidate()}});
  }
  void on_connection_change(livekit_ffi::PeerConnectionState state) override {
    (void)tx.send(RtcEvent{RtcEvent::ConnectionChange{state, target}});
  }
  void on_data_channel(std::shared_ptr<livekit_ffi::DataChannel> channel) override {
    (void)tx.send(RtcEvent{RtcEvent::DataChannel{std::move(channel), target}});
  }
  void on_track(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) override {
    (void)tx.send(RtcEvent{RtcEvent::Track{std::move(transceiver)}});
  }
  void on_ice_candidate_error(std::string address, int32_t port, std::string url, int32_t error_code,
                              std::string error_text) override {
    zorv_rt::logger("livekit::rtc_engine::rtc_events")
        ->debug("IceCandidateError {{ address: {}, port: {}, url: {}, error_code: {}, error_text: {} }}",
                zorv_rt::debug_str(address), port, zorv_rt::debug_str(url), error_code, zorv_rt::debug_str(error_text));
  }
};

struct ChannelForwarder final : dcf::DataChannelObserver {
  // `label` is given here: asking the channel would be a call into the library from its own callback.
  ChannelForwarder(RtcEventSender tx, DataPacketKind kind, std::string label, std::optional<DataChannelEventSender> pacing)
      : tx(std::move(tx)), kind(kind), label(std::move(label)), pacing(std::move(pacing)) {}
  RtcEventSender tx;
  DataPacketKind kind;
  std::string label;
  // For the session's own channels: what the channel passed on paces publishing. It goes
  // straight to the data channel task (a report per message sent must stay cheap).
  std::optional<DataChannelEventSender> pacing;
  void on_message(std::span<const uint8_t> data, bool binary) override {
    (void)tx.send(RtcEvent{RtcEvent::Data{std::vector<uint8_t>(data.begin(), data.end()), binary, kind}});
  }
  void on_state_change(livekit_ffi::DataState state) override {
    if (open) *open = state == livekit_ffi::DataState::Open;
    (void)tx.send(RtcEvent{RtcEvent::ChannelState{label, state, pacing.has_value()}});
  }
  // For the session's own channels: whether it is open, kept here so that publishing need not
  // ask the library (a blocking call on its signaling thread) for every packet.
  std::shared_ptr<std::atomic<bool>> open;
  // A report comes for every message the channel passes on; they add up here, and the task
  // takes the sum when it next wakes, or is woken for it when it waits for room.
  std::shared_ptr<SentReports> sent = std::make_shared<SentReports>();
  void on_buffered_amount_change(uint64_t bytes) override {
    if (!pacing || !sent->add(bytes)) return;
    if (!pacing->send(DataChannelEvent{DataChannelEvent::BufferedAmountChange{0, kind}}))
      zorv_rt::logger(kSessionLogTarget)->error("failed to send dc_event buffer_amount_change: channel closed");
  }
};

// Messages on a "_data_track" channel go to the remote data-track manager as they are. Runs on
// the library's signaling thread: copies and hands on, nothing more.
struct DataTrackForwarder final : dcf::DataChannelObserver {
  explicit DataTrackForwarder(zorv_rt::mpsc::WeakUnboundedSender<SessionEvent> tx) : tx(std::move(tx)) {}
  zorv_rt::mpsc::WeakUnboundedSender<SessionEvent> tx;
  void on_message(std::span<const uint8_t> data, bool binary) override {
    if (!binary) {
      zorv_rt::logger(kSessionLogTarget)->error("Received non-binary message");
      return;
    }
    std::vector<uint8_t> bytes(data.begin(), data.end());
    auto strong = tx.upgrade();
    if (!strong) return;
    data_track::RemoteInput input = data_track::PacketReceived{std::move(bytes)};
    (void)strong->send(SessionEvent{SessionEvent::RemoteDataTrackInput{std::move(input)}});
  }
};

}  // namespace livekit::rtc_engine::session_detail
