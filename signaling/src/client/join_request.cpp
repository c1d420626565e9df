/*
 * Turns the client's facts, the signal options and an optional publisher offer into the text value
 * of a join query. The message is encoded as protobuf, gzip-compressed if that makes it smaller,
 * wrapped with a marker naming the compression used, encoded again and written as URL-safe Base64.
 */
#include "client/join_request.h"

#include "protocol/codec.h"
#include "protocol/livekit_protocol.h"

namespace livekit::signal_client {

namespace lp = livekit_protocol;

std::string join_request_query_value(const SignalOptions& options, const JoinFacts& facts, bool reconnect,
                                     std::optional<int32_t> reconnect_reason, std::string_view sid,
                                     const lp::SessionDescription* publisher_offer) {
  lp::ClientInfo info;
  info.sdk = facts.sdk;
  info.version = options.sdk_options.version.value_or("");
  info.protocol = 17;
  info.os = facts.os;
  info.os_version = facts.os_version;
  info.device_model = facts.device_model;
  info.other_sdks = options.sdk_options.other_sdks.value_or("");
  info.client_protocol = options.legacy_client_protocol ? 1 : 2;
  info.capabilities = {lp::ClientCapability::CapPacketTrailer, lp::ClientCapability::CapCompressionDeflateRaw};

  lp::JoinRequest join;
  join.client_info = std::move(info);
  join.connection_settings = lp::ConnectionSettings{options.auto_subscribe, options.adaptive_stream};
  if (publisher_offer) join.publisher_offer = *publisher_offer;
  join.reconnect = reconnect;
  // A missing reason goes out as 0, the same as an explicit 0.
  join.reconnect_reason = reconnect_reason.value_or(0);
  join.participant_sid = std::string(sid);

  lp::Bytes plain = lp::encode(join);
  // This view points into plain's buffer, so plain may be moved from only after compression has
  // finished with it.
  std::string_view plain_view(reinterpret_cast<const char*>(plain.data()), plain.size());
  lp::WrappedJoinRequest wrapped;
  auto compressed = gzip_compress(plain_view);
  // A failed compression and a result that is no smaller both fall back to the plain bytes: 60
  // bytes that gzip to 75 are sent as None. Short messages can grow because gzip adds its own
  // header and trailer.
  if (compressed && compressed->size() < plain.size()) {
    wrapped.compression = lp::JoinRequestCompression::Gzip;
    wrapped.join_request.assign(compressed->begin(), compressed->end());
  } else {
    wrapped.compression = lp::JoinRequestCompression::None;
    wrapped.join_request = std::move(plain);
  }
  lp::Bytes out = lp::encode(wrapped);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

}  // namespace livekit::signal_client
