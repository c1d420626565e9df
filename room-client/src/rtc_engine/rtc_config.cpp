/*
 * Both overloads feed the same two fields of their response to with_server_settings, so a join and
 * a resume complete the program's configuration alike.
 */
#include "rtc_engine/rtc_config.h"

namespace livekit::rtc_engine {

namespace lp = livekit_protocol;

namespace {
constexpr int32_t kIceTransportRelay = 1;  // livekit_ffi::RtcConfiguration::ice_transport_type

livekit_ffi::RtcConfiguration with_server_settings(livekit_ffi::RtcConfiguration config,
                                                   const std::vector<lp::IceServer>& servers,
                                                   const std::optional<lp::ClientConfiguration>& client) {
  // All or nothing: a single ICE server in the program's configuration keeps out the server's
  // whole list.
  if (config.ice_servers.empty())
    for (const auto& s : servers) config.ice_servers.push_back({s.urls, s.username, s.credential});
  // Only Enabled changes anything; without a client configuration, or with another setting, the
  // transport type stays as the program set it.
  if (client && client->force_relay == lp::ClientConfigSetting::Enabled) config.ice_transport_type = kIceTransportRelay;
  return config;
}
}  // namespace

livekit_ffi::RtcConfiguration make_rtc_config(const lp::JoinResponse& join, livekit_ffi::RtcConfiguration config) {
  return with_server_settings(std::move(config), join.ice_servers, join.client_configuration);
}

livekit_ffi::RtcConfiguration make_rtc_config(const lp::ReconnectResponse& response,
                                              livekit_ffi::RtcConfiguration config) {
  return with_server_settings(std::move(config), response.ice_servers, response.client_configuration);
}

}  // namespace livekit::rtc_engine
