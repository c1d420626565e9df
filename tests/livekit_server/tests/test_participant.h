#pragma once
// A bare client of the media server for its own tests: the signal client plus a publisher
// and a subscriber bridge peer (one peer in single-connection mode), negotiating as the
// server asks, with the data channels "_reliable" and "_lossy".
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_peer.h"
#include "client/join.h"
#include "client/signal_client.h"
#include "protocol/livekit_protocol.h"
#include "zorv_rt/runtime.h"

namespace media_server_test {

namespace lp = livekit_protocol;

class TestParticipant {
 public:
  TestParticipant(zorv_rt::Runtime& rt, std::shared_ptr<livekit_ffi::PeerConnectionFactory> factory);
  ~TestParticipant();

  // Joins and negotiates; false (with the reason in `error`) when anything fails.
  bool join(const std::string& url, const std::string& token, bool single_peer_connection = false);
  bool wait_connected();

  // Sends a user packet with this payload and sequence on "_reliable" or "_lossy".
  bool send_user(bool reliable, const std::string& payload, uint32_t sequence,
                 std::vector<std::string> destinations = {});
  // Sends a whole packet as it stands on "_reliable" or "_lossy".
  bool send_packet(bool reliable, const lp::DataPacket& packet);
  // Packets received so far, decoded, per channel kind.
  std::vector<lp::DataPacket> received(bool reliable);
  bool wait_received(bool reliable, size_t count);

  // A new publisher offer (after adding a track), sent to the server.
  bool renegotiate();
  // Receive-only transceivers on the publisher connection (single-connection mode).
  bool add_receive_sections(uint32_t audio, uint32_t video);
  // Sends any request through the signal client.
  void send(lp::SignalRequest request);
  // While held, the server's subscriber offers wait here unanswered; releasing answers them.
  void hold_answers();
  void release_answers();

  // Every server message handled so far (after the join).
  std::vector<lp::SignalResponse::Message> messages();
  // Waits (real time, up to 10 s) for a message of kind M that `accept` takes; the first one.
  template <class M, class F>
  std::optional<M> wait_message(F accept) {
    for (int i = 0; i < 2000; ++i) {
      for (auto& m : messages())
        if (auto* hit = std::get_if<M>(&m); hit && accept(*hit)) return *hit;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  template <class M>
  std::optional<M> wait_message() {
    return wait_message<M>([](const M&) { return true; });
  }
  template <class M>
  size_t count() {
    size_t n = 0;
    for (auto& m : messages()) n += std::holds_alternative<M>(m);
    return n;
  }

  lp::JoinResponse join_response;
  std::string error;
  bridge_test::Peer publisher;
  std::unique_ptr<bridge_test::Peer> subscriber;  // none in single-connection mode

 private:
  void pump();
  void handle(const lp::SignalResponse::Message& message);
  void forward_candidates(bridge_test::Peer& peer, lp::SignalTarget target);
  std::shared_ptr<bridge_test::ChannelEvents> observe(const std::shared_ptr<livekit_ffi::DataChannel>& channel);

  zorv_rt::Runtime& rt_;
  bool single_ = false;
  std::shared_ptr<livekit::signal_client::SignalClient> client_;
  std::optional<livekit::signal_client::SignalEventReceiver> events_;
  std::thread pump_;
  std::shared_ptr<livekit_ffi::DataChannel> reliable_, lossy_;
  bridge_test::Recorder rec_;
  std::vector<std::pair<std::shared_ptr<livekit_ffi::DataChannel>, std::shared_ptr<bridge_test::ChannelEvents>>> read_;
  std::vector<lp::SignalResponse::Message> messages_;
  std::mutex held_mutex_;
  bool holding_ = false;                                  // guarded by held_mutex_
  std::vector<lp::SignalResponse::Message> held_offers_;  // guarded by held_mutex_
  std::mutex negotiation_;
  std::vector<std::thread> helpers_;  // pump thread only, joined at the end
};

}  // namespace media_server_test
