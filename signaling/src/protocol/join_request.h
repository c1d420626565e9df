#pragma once
// The join request that the connect address of path version 1 carries in its query.
#include "protocol/signal_request.h"

namespace livekit_protocol {

struct ClientInfo {
  std::int32_t sdk = 0;  // the SDK kind's number; 0 for an unknown SDK name
  std::string version{};
  std::int32_t protocol = 0;
  std::string os{};
  std::string os_version{};
  std::string device_model{};
  std::string browser{};
  std::string browser_version{};
  std::string address{};
  std::string network{};
  std::string other_sdks{};
  std::int32_t client_protocol = 0;
  std::vector<ClientCapability> capabilities{};
  ZORV_PROTO_RECORD(ClientInfo);
};

struct ConnectionSettings {
  bool auto_subscribe = false;
  bool adaptive_stream = false;
  ZORV_PROTO_RECORD(ConnectionSettings);
};

struct JoinRequest {
  std::optional<ClientInfo> client_info{};
  std::optional<ConnectionSettings> connection_settings{};
  std::string metadata{};
  std::map<std::string, std::string> participant_attributes{};
  std::vector<AddTrackRequest> add_track_requests{};
  std::optional<SessionDescription> publisher_offer{};
  bool reconnect = false;
  std::int32_t reconnect_reason = 0;
  std::string participant_sid{};
  std::optional<SyncState> sync_state{};
  ZORV_PROTO_RECORD(JoinRequest);
};

enum class JoinRequestCompression : std::int32_t { None = 0, Gzip = 1 };
std::string_view enum_name(JoinRequestCompression v);

struct WrappedJoinRequest {
  JoinRequestCompression compression{};
  Bytes join_request{};  // the encoded JoinRequest, compressed or not; never shown in the text form
  ZORV_PROTO_RECORD(WrappedJoinRequest);
};

}  // namespace livekit_protocol
