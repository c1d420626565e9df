#pragma once
// The bridge's asynchronous peer-connection operations as awaitables: each passes a one-shot
// sender as its context box and waits for the completion on the library's signaling thread.
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "livekit_ffi/peer_connection.h"
#include "livekit_ffi/session_description.h"

namespace livekit::rtc_engine::bridge_ops {

using Description = std::unique_ptr<livekit_ffi::SessionDescription>;

boost::asio::awaitable<std::expected<Description, livekit_ffi::RtcError>> create_offer(
    std::shared_ptr<livekit_ffi::PeerConnection> pc, livekit_ffi::RtcOfferAnswerOptions options);
boost::asio::awaitable<std::expected<Description, livekit_ffi::RtcError>> create_answer(
    std::shared_ptr<livekit_ffi::PeerConnection> pc, livekit_ffi::RtcOfferAnswerOptions options);
// An error value whose ok() is true means success.
boost::asio::awaitable<livekit_ffi::RtcError> set_local_description(std::shared_ptr<livekit_ffi::PeerConnection> pc,
                                                                    Description desc);
boost::asio::awaitable<livekit_ffi::RtcError> set_remote_description(std::shared_ptr<livekit_ffi::PeerConnection> pc,
                                                                     Description desc);
boost::asio::awaitable<livekit_ffi::RtcError> add_ice_candidate(std::shared_ptr<livekit_ffi::PeerConnection> pc,
                                                                std::shared_ptr<livekit_ffi::IceCandidate> candidate);

}  // namespace livekit::rtc_engine::bridge_ops
