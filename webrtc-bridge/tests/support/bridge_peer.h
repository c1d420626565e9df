#pragma once
// Test helpers over the bridge's public surface: an engine-side observer that records every
// event (and the thread it came on), blocking forms of the asynchronous operations, and a peer
// (factory + connection) that can be joined to another over loopback.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "livekit_ffi/data_channel.h"
#include "livekit_ffi/peer_connection.h"
#include "livekit_ffi/peer_connection_factory.h"
#include "livekit_ffi/rtp_objects.h"
#include "livekit_ffi/session_description.h"
#include "webrtc_bridge/data_channel.h"
#include "webrtc_bridge/peer_connection_factory.h"

namespace bridge_test {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;

// The name of the calling thread, as the kernel keeps it (15 characters at most).
std::string thread_name();

// Everything guarded by one lock, with a wait on any change.
class Recorder {
 public:
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, pred);
  }
  template <class F>
  auto read(F&& f) {
    std::lock_guard lock(mutex_);
    return f();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

struct ChannelEvents : webrtc_bridge::data_channel::ffi::DataChannelObserver {
  Recorder rec;
  std::vector<livekit_ffi::DataState> states;
  std::vector<std::pair<std::vector<uint8_t>, bool>> messages;
  std::vector<std::string> threads;
  uint64_t buffered_changes = 0;

  void on_state_change(livekit_ffi::DataState state) override;
  void on_message(std::span<const uint8_t> data, bool binary) override;
  void on_buffered_amount_change(uint64_t) override;

  bool wait_messages(size_t count);
  bool wait_state(livekit_ffi::DataState state);
};

struct PeerEvents : webrtc_bridge::peer_connection_factory::ffi::PeerConnectionObserver {
  Recorder rec;
  std::vector<std::string> names;  // event names in order
  std::vector<std::string> threads;
  std::vector<std::shared_ptr<livekit_ffi::IceCandidate>> candidates;
  std::vector<std::shared_ptr<livekit_ffi::DataChannel>> remote_channels;
  std::vector<std::shared_ptr<livekit_ffi::RtpTransceiver>> tracks;
  livekit_ffi::PeerConnectionState state = livekit_ffi::PeerConnectionState::New;
  livekit_ffi::IceGatheringState gathering = livekit_ffi::IceGatheringState::New;
  livekit_ffi::SignalingState signaling = livekit_ffi::SignalingState::Stable;
  // Called for each local candidate, on the signaling thread.
  std::function<void(std::shared_ptr<livekit_ffi::IceCandidate>)> forward_candidate;

  void on_signaling_change(livekit_ffi::SignalingState s) override;
  void on_data_channel(std::shared_ptr<livekit_ffi::DataChannel> channel) override;
  void on_renegotiation_needed() override { note("renegotiation_needed"); }
  void on_negotiation_needed_event(uint32_t) override { note("negotiation_needed_event"); }
  void on_ice_connection_change(livekit_ffi::IceConnectionState) override { note("ice_connection_change"); }
  void on_standardized_ice_connection_change(livekit_ffi::IceConnectionState) override {
    note("standardized_ice_connection_change");
  }
  void on_connection_change(livekit_ffi::PeerConnectionState s) override;
  void on_ice_gathering_change(livekit_ffi::IceGatheringState s) override;
  void on_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> candidate) override;
  void on_ice_selected_candidate_pair_changed(
      webrtc_bridge::peer_connection_factory::ffi::CandidatePairChangeEvent) override {
    note("ice_selected_candidate_pair_changed");
  }
  void on_add_track(std::shared_ptr<livekit_ffi::RtpReceiver>,
                    std::vector<std::shared_ptr<livekit_ffi::MediaStream>>) override {
    note("add_track");
  }
  void on_track(std::shared_ptr<livekit_ffi::RtpTransceiver> transceiver) override;
  void on_ice_connection_receiving_change(bool) override { note("ice_connection_receiving_change"); }

  void note(const std::string& name);
  bool wait_state(livekit_ffi::PeerConnectionState s);
  bool saw(const std::string& name);
};

// Blocking forms of the asynchronous operations: each passes a context box that carries a
// promise and waits for it to come back.
std::expected<std::unique_ptr<livekit_ffi::SessionDescription>, livekit_ffi::RtcError> create_offer(
    const livekit_ffi::PeerConnection& pc, const livekit_ffi::RtcOfferAnswerOptions& options = {});
std::expected<std::unique_ptr<livekit_ffi::SessionDescription>, livekit_ffi::RtcError> create_answer(
    const livekit_ffi::PeerConnection& pc, const livekit_ffi::RtcOfferAnswerOptions& options = {});
livekit_ffi::RtcError set_local(const livekit_ffi::PeerConnection& pc,
                                std::unique_ptr<livekit_ffi::SessionDescription> desc);
livekit_ffi::RtcError set_remote(const livekit_ffi::PeerConnection& pc,
                                 std::unique_ptr<livekit_ffi::SessionDescription> desc);
livekit_ffi::RtcError add_candidate(const livekit_ffi::PeerConnection& pc,
                                    std::shared_ptr<livekit_ffi::IceCandidate> candidate);
std::string get_stats(const livekit_ffi::PeerConnection& pc);
// The thread the last completion callback ran on.
std::string last_completion_thread();

// One thread that runs posted work in order: candidates cross between two peers through it, so
// that no signaling thread ever blocks on the other peer's.
class Courier {
 public:
  Courier();
  ~Courier();
  void post(std::function<void()> work);

 private:
  Recorder rec_;
  std::vector<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

struct Peer {
  std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory;
  std::shared_ptr<Courier> courier = std::make_shared<Courier>();
  std::shared_ptr<PeerEvents> events = std::make_shared<PeerEvents>();
  std::shared_ptr<livekit_ffi::PeerConnection> pc;

  // A factory of its own (loopback allowed) unless one is given.
  explicit Peer(std::shared_ptr<livekit_ffi::PeerConnectionFactory> shared_factory = nullptr);
  ~Peer();
};

// Sends each side's candidates to the other, then offer from `offerer`, answer from `answerer`.
void link_candidates(Peer& a, Peer& b);
bool negotiate(Peer& offerer, Peer& answerer, const livekit_ffi::RtcOfferAnswerOptions& options = {});

std::vector<uint8_t> bytes(std::string_view text);

}  // namespace bridge_test
