/*
 * Turns callback-style peer connection calls into awaitables. Each operation makes a fresh
 * one-shot channel, boxes its sender as the context of the call and suspends on the receiver. The
 * completion callback takes the sender back out of the box and sends the outcome, which resumes
 * the coroutine. If the sender goes away unused, the caller gets an internal error instead of
 * waiting forever.
 */
#include "rtc_engine/bridge_ops.h"

#include "webrtc_bridge/peer_connection.h"
#include "zorv_rt/oneshot.h"

namespace livekit::rtc_engine::bridge_ops {

namespace pc_ffi = webrtc_bridge::peer_connection::ffi;
using livekit_ffi::RtcError;
using SdpResult = std::expected<Description, RtcError>;

namespace {

// Stands in for the library's answer when the receiver reports that no value will come.
RtcError dropped() {
  RtcError e;
  e.error_type = 10;  // internal
  e.message = "the operation was dropped without completing";
  return e;
}

// The type named in take must be the one that was boxed: offers and answers box a
// Sender<SdpResult>, the other operations a Sender<RtcError>. Success and failure share one box,
// and a one-shot sender can be used for only one of them.
void sdp_success(pc_ffi::PeerContextBox ctx, pc_ffi::SessionDescriptionOwner desc) {
  (void)ctx->take<zorv_rt::oneshot::Sender<SdpResult>>().send(std::move(desc));
}
void sdp_error(pc_ffi::PeerContextBox ctx, RtcError error) {
  (void)ctx->take<zorv_rt::oneshot::Sender<SdpResult>>().send(std::unexpected(std::move(error)));
}
// Serves success and failure alike, since the error value itself says which of the two it is.
void completed(pc_ffi::PeerContextBox ctx, RtcError error) {
  (void)ctx->take<zorv_rt::oneshot::Sender<RtcError>>().send(std::move(error));
}

}  // namespace

boost::asio::awaitable<SdpResult> create_offer(std::shared_ptr<livekit_ffi::PeerConnection> pc,
                                               livekit_ffi::RtcOfferAnswerOptions options) {
  auto [tx, rx] = zorv_rt::oneshot::channel<SdpResult>();
  pc->create_offer(options, pc_ffi::PeerContext::make(std::move(tx)), &sdp_success, &sdp_error);
  auto r = co_await rx.recv();
  // Two levels of failure meet here: an empty r means the callback never sent anything, while an
  // error inside *r is the library's own and is passed on as it is.
  if (!r) co_return std::unexpected(dropped());
  co_return std::move(*r);
}

boost::asio::awaitable<SdpResult> create_answer(std::shared_ptr<livekit_ffi::PeerConnection> pc,
                                                livekit_ffi::RtcOfferAnswerOptions options) {
  auto [tx, rx] = zorv_rt::oneshot::channel<SdpResult>();
  pc->create_answer(options, pc_ffi::PeerContext::make(std::move(tx)), &sdp_success, &sdp_error);
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(dropped());
  co_return std::move(*r);
}

boost::asio::awaitable<RtcError> set_local_description(std::shared_ptr<livekit_ffi::PeerConnection> pc, Description desc) {
  auto [tx, rx] = zorv_rt::oneshot::channel<RtcError>();
  // Ownership of the description moves into the call, so the caller cannot use it again even if
  // the operation fails.
  pc->set_local_description(std::move(desc), pc_ffi::PeerContext::make(std::move(tx)), &completed);
  auto r = co_await rx.recv();
  co_return r ? std::move(*r) : dropped();
}

boost::asio::awaitable<RtcError> set_remote_description(std::shared_ptr<livekit_ffi::PeerConnection> pc, Description desc) {
  auto [tx, rx] = zorv_rt::oneshot::channel<RtcError>();
  pc->set_remote_description(std::move(desc), pc_ffi::PeerContext::make(std::move(tx)), &completed);
  auto r = co_await rx.recv();
  co_return r ? std::move(*r) : dropped();
}

boost::asio::awaitable<RtcError> add_ice_candidate(std::shared_ptr<livekit_ffi::PeerConnection> pc,
                                                   std::shared_ptr<livekit_ffi::IceCandidate> candidate) {
  auto [tx, rx] = zorv_rt::oneshot::channel<RtcError>();
  pc->add_ice_candidate(candidate, pc_ffi::PeerContext::make(std::move(tx)), &completed);
  auto r = co_await rx.recv();
  co_return r ? std::move(*r) : dropped();
}

}  // namespace livekit::rtc_engine::bridge_ops
