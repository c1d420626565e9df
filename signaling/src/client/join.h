#pragma once
// The signaling step of a session connect: join at the given address, and for a cloud
// server whose join failed, try its regions one after the other.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/region/region_url_provider.h"
#include "client/signal_client.h"

namespace livekit::signal_client {

struct SignalJoin {
  std::shared_ptr<SignalClient> client;
  livekit_protocol::JoinResponse join_response;
  SignalEventReceiver events;
};

// On success the client task runs and its events arrive on `events`.
boost::asio::awaitable<std::expected<SignalJoin, SignalError>> join_with_region_fallback(
    std::string url, std::string token, SignalOptions options,
    std::optional<livekit_protocol::SessionDescription> publisher_offer = std::nullopt, RegionSettings regions = {});

}  // namespace livekit::signal_client
