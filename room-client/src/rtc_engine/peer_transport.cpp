/*
 * Drives offers, answers and candidates on one peer connection through the asynchronous bridge
 * operations. make_offer_locked turns a request into a rewritten, applied local offer and hands it
 * to the on_offer_ handler, or records that an offer is owed while an exchange is still open.
 * set_remote_description closes the exchange: it applies a deferred local offer first, then the
 * description, then the held candidates, and last makes the owed offer. The flags that link these
 * steps live in state_ under state_mutex_; the handler has a plain mutex of its own.
 */
#include "rtc_engine/peer_transport.h"

#include "rtc_engine/bridge_ops.h"
#include "rtc_engine/sdp_munging.h"
#include "zorv_rt/log.h"

namespace livekit::rtc_engine {

namespace asio = boost::asio;
using livekit_ffi::SessionDescription;

namespace {
constexpr std::string_view kTarget = "livekit::rtc_engine::peer_transport";

std::string rtc_error_debug(const livekit_ffi::RtcError& e) { return EngineError::rtc(e).debug(); }
}  // namespace

std::string enum_name(TransportTarget v) { return v == TransportTarget::Publisher ? "Publisher" : "Subscriber"; }

PeerTransport::PeerTransport(TransportTarget target, std::shared_ptr<livekit_ffi::PeerConnection> pc, bool recvonly_munging)
    : target_(target), pc_(std::move(pc)) {
  state_.recvonly_munging = recvonly_munging;
}

void PeerTransport::set_on_offer(OnOffer handler) {
  std::lock_guard lock(handler_mutex_);
  on_offer_ = std::move(handler);
}

// Keeps offer and current in step: both change or neither does. Text that does not parse leaves
// the earlier offer in use, so a failed rewrite costs the rewrite and not the negotiation. False
// means nothing was replaced, whether the text was equal or unusable.
bool PeerTransport::replace_if_changed(std::unique_ptr<SessionDescription>& offer, std::string& current,
                                       const std::string& text, const char* warning) {
  if (text == current) return false;
  auto parsed = livekit_ffi::create_session_description(offer->sdp_type(), text);
  if (!parsed) {
    zorv_rt::logger(kTarget)->warn("{}: {}", warning, redacted_sdp_error(parsed.error()));
    return false;
  }
  offer = std::move(*parsed);
  current = text;
  return true;
}

asio::awaitable<EngineResult> PeerTransport::create_offer(OfferOptions options) {
  auto guard = co_await state_mutex_.lock();
  co_return co_await make_offer_locked(options);
}

asio::awaitable<EngineResult> PeerTransport::make_offer_locked(OfferOptions options) {
  auto log = zorv_rt::logger(kTarget);
  // Set before the early returns below, so add_ice_candidate holds candidates back even when the
  // offer itself is put off.
  if (options.ice_restart) state_.ice_restart_pending = true;
  // A deferred offer counts as outstanding, although the signaling state cannot show it: it has
  // not been applied to the connection yet.
  if (state_.deferred_local_offer) {
    state_.renegotiate_after_answer = true;
    co_return EngineResult{};
  }
  switch (pc_->signaling_state()) {
    case livekit_ffi::SignalingState::HaveLocalOffer: {
      auto remote = pc_->current_remote_description();
      // An ordinary request waits for the answer. Only an ICE restart on a connection that already
      // has a remote description goes on at once.
      if (!(options.ice_restart && remote)) {
        state_.renegotiate_after_answer = true;
        co_return EngineResult{};
      }
      // Applying the current remote description again closes the open exchange, so that the
      // connection can make a fresh offer.
      auto again = co_await bridge_ops::set_remote_description(pc_, std::move(remote));
      if (!again.ok()) co_return std::unexpected(EngineError::rtc(again));
      break;
    }
    case livekit_ffi::SignalingState::Closed:
      // Reported as an error: a caller waiting for this offer would otherwise wait for an
      // answer that never comes.
      log->warn("peer connection is closed, cannot create offer");
      co_return std::unexpected(EngineError::connection("peer connection is closed, cannot create offer"));
    default: break;
  }

  livekit_ffi::RtcOfferAnswerOptions rtc_options;
  rtc_options.ice_restart = options.ice_restart;
  rtc_options.offer_to_receive_audio = options.offer_to_receive_audio ? 1 : 0;
  rtc_options.offer_to_receive_video = options.offer_to_receive_video ? 1 : 0;
  auto made = co_await bridge_ops::create_offer(pc_, rtc_options);
  if (!made) co_return std::unexpected(EngineError::rtc(made.error()));
  auto offer = std::move(*made);
  // Holds the text of the offer as rewritten so far: each munging step works on the result of the
  // one before.
  std::string current = offer->stringify();

  if (state_.recvonly_munging)
    replace_if_changed(offer, current, munge_recvonly(current), "Failed to parse recvonly-munged SDP");
  replace_if_changed(offer, current, munge_opus_stereo(current), "Failed to parse stereo-munged SDP, using original");

  bool carries_start_bitrate = false;
  // The start bitrate goes into one applied offer per transport, and only when the offer has a
  // video codec and a target is known. start_bitrate_kbps may still give none.
  if (has_video_codec(current) && !state_.start_bitrate_applied && state_.target_bitrate_bps) {
    auto start = start_bitrate_kbps(*state_.target_bitrate_bps, state_.connection_setup_time, state_.start_bitrate_uncapped);
    if (start) {
      std::string setup = state_.connection_setup_time
                              ? "Some(" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             *state_.connection_setup_time)
                                                             .count()) +
                                    ")"
                              : "None";
      log->info("Applying x-google-start-bitrate={} kbps (target_bps=Some({}), connection_setup_ms={})", *start,
                *state_.target_bitrate_bps, setup);
      std::string munged = munge_start_bitrate(current, *start);
      if (munged == current) {
        log->debug("SDP munging produced no changes");
      } else {
        log->debug("SDP munged successfully for video codec");
        carries_start_bitrate =
            replace_if_changed(offer, current, munged, "Failed to parse munged SDP, falling back to original offer");
      }
    }
  }

  // The call takes ownership of what it applies, so it gets a clone; the handler below still needs
  // the offer.
  auto applied = co_await bridge_ops::set_local_description(pc_, offer->clone());
  if (!applied.ok()) co_return std::unexpected(EngineError::rtc(applied));
  // Noted only once the description is accepted: after a failed parse or a failed apply, the next
  // offer tries the bitrate again.
  if (carries_start_bitrate) state_.start_bitrate_applied = true;
  {
    // The state lock is still held, so the handler sees offers in the order they were applied. It
    // runs under handler_mutex_ and must not call set_on_offer, which would deadlock.
    std::lock_guard lock(handler_mutex_);
    if (on_offer_) on_offer_(*offer);
  }
  co_return EngineResult{};
}

asio::awaitable<EngineResult> PeerTransport::set_remote_description(std::unique_ptr<SessionDescription> desc) {
  bool renegotiate = false;
  {
    auto guard = co_await state_mutex_.lock();
    // The move empties the slot, so the deferred offer is tried once even if applying it fails. It
    // must come first: a peer connection accepts an answer only after a local offer.
    if (auto deferred = std::move(state_.deferred_local_offer)) {
      auto applied = co_await bridge_ops::set_local_description(pc_, std::move(deferred));
      if (!applied.ok()) co_return std::unexpected(EngineError::rtc(applied));
    }
    auto applied = co_await bridge_ops::set_remote_description(pc_, std::move(desc));
    if (!applied.ok()) co_return std::unexpected(EngineError::rtc(applied));
    // Reached only when the description was applied; an error return above leaves the candidates
    // queued for the next one. They are added in arrival order, and one that fails is logged
    // without failing the description.
    auto pending = std::move(state_.pending_candidates);
    state_.pending_candidates.clear();
    for (auto& candidate : pending) {
      auto added = co_await bridge_ops::add_ice_candidate(pc_, candidate);
      if (!added.ok())
        zorv_rt::logger(kTarget)->warn("{}: failed to add pending ice candidate {}: {}", enum_name(target_),
                                       candidate->candidate(), rtc_error_debug(added));
    }
    state_.ice_restart_pending = false;
    renegotiate = std::exchange(state_.renegotiate_after_answer, false);
  }
  // create_offer takes the state lock itself, so it is called after the guard's scope has ended.
  // However many requests came in meanwhile, they collapse into this one offer with default
  // options.
  if (renegotiate) co_return co_await create_offer();
  co_return EngineResult{};
}

asio::awaitable<EngineResult> PeerTransport::add_ice_candidate(std::shared_ptr<livekit_ffi::IceCandidate> candidate) {
  {
    auto guard = co_await state_mutex_.lock();
    // Checked and queued under one hold of the lock, so a candidate cannot land in the queue just
    // after set_remote_description has drained it.
    if (!pc_->current_remote_description() || state_.ice_restart_pending) {
      state_.pending_candidates.push_back(std::move(candidate));
      co_return EngineResult{};
    }
  }
  auto added = co_await bridge_ops::add_ice_candidate(pc_, std::move(candidate));
  if (!added.ok()) co_return std::unexpected(EngineError::rtc(added));
  co_return EngineResult{};
}

asio::awaitable<void> PeerTransport::set_deferred_local_offer(std::unique_ptr<SessionDescription> offer) {
  auto guard = co_await state_mutex_.lock();
  state_.deferred_local_offer = std::move(offer);
}

asio::awaitable<void> PeerTransport::drop_deferred_local_offer() {
  auto guard = co_await state_mutex_.lock();
  state_.deferred_local_offer.reset();
}

asio::awaitable<std::optional<livekit_protocol::SessionDescription>> PeerTransport::create_initial_offer() {
  {
    auto guard = co_await state_mutex_.lock();
    if (!state_.recvonly_munging) co_return std::nullopt;
  }
  livekit_ffi::RtcOfferAnswerOptions options;
  options.offer_to_receive_audio = 0;
  options.offer_to_receive_video = 0;
  auto made = co_await bridge_ops::create_offer(pc_, options);
  if (!made) {
    zorv_rt::logger("livekit::rtc_engine::rtc_session")
        ->warn("failed to create initial publisher offer: {}", EngineError::rtc(made.error()).debug());
    co_return std::nullopt;
  }
  auto offer = std::move(*made);
  std::string text = offer->stringify();
  std::string munged = munge_recvonly(text);
  // Offer and text change together or both stay as made, so the SDP returned for the join is the
  // one later applied from the deferred slot.
  if (munged != text) {
    if (auto parsed = livekit_ffi::create_session_description(offer->sdp_type(), munged)) {
      offer = std::move(*parsed);
      text = std::move(munged);
    }
  }
  {
    auto guard = co_await state_mutex_.lock();
    state_.deferred_local_offer = offer->clone();
  }
  livekit_protocol::SessionDescription d;
  d.type = "offer";
  d.sdp = std::move(text);
  d.id = 0;
  co_return d;
}

// Read when the next offer is made; once start_bitrate_applied is set, a new target changes no
// later offer.
asio::awaitable<void> PeerTransport::set_start_bitrate_target(std::optional<uint64_t> target_bps, bool uncapped) {
  auto guard = co_await state_mutex_.lock();
  state_.target_bitrate_bps = target_bps;
  state_.start_bitrate_uncapped = uncapped;
}

asio::awaitable<void> PeerTransport::set_connection_setup_time(std::chrono::nanoseconds setup) {
  auto guard = co_await state_mutex_.lock();
  state_.connection_setup_time = setup;
}

}  // namespace livekit::rtc_engine
