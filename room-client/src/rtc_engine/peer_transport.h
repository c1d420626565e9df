#pragma once
// One peer connection of a session (publisher or subscriber): the only place that makes
// offers and applies descriptions on it, serialised under one asynchronous lock. Offers are
// rewritten before they are applied, an offer asked for while an answer is outstanding is
// made once the answer is in, and candidates that arrive before a remote description (or
// during an ICE restart) wait for the next one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "livekit_ffi/peer_connection.h"
#include "livekit_ffi/session_description.h"
#include "protocol/livekit_protocol.h"
#include "rtc_engine/engine_error.h"
#include "zorv_rt/async_mutex.h"

namespace livekit::rtc_engine {

enum class TransportTarget : int32_t { Publisher = 0, Subscriber = 1 };
std::string enum_name(TransportTarget v);

struct OfferOptions {
  bool ice_restart = false;
  bool offer_to_receive_audio = false;
  bool offer_to_receive_video = false;
};

using EngineResult = std::expected<void, EngineError>;

class PeerTransport {
 public:
  using OnOffer = std::function<void(const livekit_ffi::SessionDescription&)>;

  PeerTransport(TransportTarget target, std::shared_ptr<livekit_ffi::PeerConnection> pc, bool recvonly_munging);

  void set_on_offer(OnOffer handler);
  TransportTarget target() const { return target_; }
  const std::shared_ptr<livekit_ffi::PeerConnection>& peer_connection() const { return pc_; }

  boost::asio::awaitable<EngineResult> create_offer(OfferOptions options = {});
  boost::asio::awaitable<EngineResult> set_remote_description(std::unique_ptr<livekit_ffi::SessionDescription> desc);
  boost::asio::awaitable<EngineResult> add_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> candidate);
  // An offer made by the session connect but not applied: applied before the next remote
  // description.
  boost::asio::awaitable<void> set_deferred_local_offer(std::unique_ptr<livekit_ffi::SessionDescription> offer);
  // Drops a deferred offer (the server did not take the single-connection join).
  boost::asio::awaitable<void> drop_deferred_local_offer();
  // The first publisher offer of a single-connection join: made and rewritten for receive-only
  // sections, kept as the deferred local offer, not applied. Nullopt when it cannot be made.
  boost::asio::awaitable<std::optional<livekit_protocol::SessionDescription>> create_initial_offer();

  boost::asio::awaitable<void> set_start_bitrate_target(std::optional<uint64_t> target_bps, bool uncapped);
  boost::asio::awaitable<void> set_connection_setup_time(std::chrono::nanoseconds setup);

  void close() { pc_->close(); }

 private:
  struct State {
    std::vector<std::shared_ptr<livekit_ffi::IceCandidate>> pending_candidates;
    bool renegotiate_after_answer = false;
    bool ice_restart_pending = false;
    std::unique_ptr<livekit_ffi::SessionDescription> deferred_local_offer;
    std::optional<uint64_t> target_bitrate_bps;
    std::optional<std::chrono::nanoseconds> connection_setup_time;
    bool recvonly_munging = false;
    bool start_bitrate_uncapped = false;
    bool start_bitrate_applied = false;
  };

  // The offer steps with the state lock held; true when a renegotiation is due after a
  // description was applied.
  boost::asio::awaitable<EngineResult> make_offer_locked(OfferOptions options);
  // Replaces `offer` by the parse of `text` when it differs; the warning names the rewrite.
  bool replace_if_changed(std::unique_ptr<livekit_ffi::SessionDescription>& offer, std::string& current,
                          const std::string& text, const char* warning);

  const TransportTarget target_;
  const std::shared_ptr<livekit_ffi::PeerConnection> pc_;
  std::mutex handler_mutex_;
  OnOffer on_offer_;
  zorv_rt::AsyncMutex state_mutex_;
  State state_;  // guarded by state_mutex_
};

}  // namespace livekit::rtc_engine
