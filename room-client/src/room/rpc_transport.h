#pragma once
// How procedure-call answers leave the room: single packets and text streams. The room
// implements it over its engine; the answering code depends only on this.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "data_stream/outgoing_text_stream.h"
#include "protocol/data_packet.h"

namespace livekit::room {

struct RpcTransportError {
  std::string text;
  // RpcTransportError("…") with quotes, backslashes and control characters escaped.
  std::string debug() const;
};

class RpcTransport {
 public:
  virtual ~RpcTransport() = default;
  // Publishes one reliable packet; the engine stamps the sender fields.
  virtual boost::asio::awaitable<std::expected<void, RpcTransportError>> publish(livekit_protocol::DataPacket packet) = 0;
  virtual boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::DataStreamError>> send_text(
      std::string text, data_stream::TextStreamOptions options) = 0;
};

}  // namespace livekit::room
