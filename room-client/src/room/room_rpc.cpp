// Procedure calls and data-stream parts that arrive as data packets, and the transport
// through which the room answers calls.
#include "room/room.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace livekit::room {

namespace lp = livekit_protocol;

namespace {

class RoomRpcTransport final : public RpcTransport {
 public:
  explicit RoomRpcTransport(std::weak_ptr<Room> room) : room_(std::move(room)) {}

  boost::asio::awaitable<std::expected<void, RpcTransportError>> publish(lp::DataPacket packet) override {
    auto room = room_.lock();
    if (!room) co_return std::unexpected(RpcTransportError{"room is closed"});
    auto r = co_await room->engine()->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable);
    if (!r) co_return std::unexpected(RpcTransportError{r.error().to_string()});
    co_return std::expected<void, RpcTransportError>{};
  }

  boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::DataStreamError>> send_text(
      std::string text, data_stream::TextStreamOptions options) override {
    auto room = room_.lock();
    if (!room) co_return std::unexpected(data_stream::DataStreamError(data_stream::DataStreamError::Kind::Internal));
    co_return co_await room->send_text(std::move(text), std::move(options));
  }

 private:
  std::weak_ptr<Room> room_;
};

auto& client_log() {
  static auto logger = zorv_rt::logger("livekit::room::rpc::client");
  return logger;
}

}  // namespace

std::shared_ptr<RpcTransport> make_room_rpc_transport(const std::shared_ptr<Room>& room) {
  return std::make_shared<RoomRpcTransport>(room);
}

void Room::handle_data_packet(lp::DataPacket packet, const std::string& sender, lp::Encryption::Type encryption) {
  if (!packet.value) return;
  auto& value = *packet.value;
  if (auto* request = std::get_if<lp::DataPacket::RpcRequest>(&value)) {
    if (sender.empty()) return;  // nobody to answer
    zorv_rt::Handle::current().spawn(rpc_server_task(rpc_, sender, std::move(request->value)), "rpc request").detach();
  } else if (auto* ack = std::get_if<lp::DataPacket::RpcAck>(&value)) {
    if (!rpc_.client->complete_ack(ack->value.request_id))
      client_log()->error("Ack received for unexpected RPC request: {}", ack->value.request_id);
  } else if (auto* response = std::get_if<lp::DataPacket::RpcResponse>(&value)) {
    auto& r = response->value;
    RpcResult result = std::string();
    if (r.value) {
      if (auto* payload = std::get_if<lp::RpcResponse::Payload>(&*r.value))
        result = std::move(payload->value);
      else if (auto* error = std::get_if<lp::RpcResponse::Error>(&*r.value))
        result = std::unexpected(RpcError::from_proto(error->value));
      else
        result = std::unexpected(RpcError::built_in(RpcErrorCode::ApplicationError));
    }
    if (!rpc_.client->complete_response(r.request_id, sender, std::move(result)))
      client_log()->error("Response received for unexpected RPC request: {}", r.request_id);
  } else if (incoming_streams_) {
    if (auto* header = std::get_if<lp::DataPacket::StreamHeader>(&value))
      (void)incoming_streams_->send(data_stream::StreamHeaderInput{std::move(header->value), sender, encryption});
    else if (auto* chunk = std::get_if<lp::DataPacket::StreamChunk>(&value))
      (void)incoming_streams_->send(data_stream::StreamChunkInput{std::move(chunk->value), sender, encryption});
    else if (auto* trailer = std::get_if<lp::DataPacket::StreamTrailer>(&value))
      (void)incoming_streams_->send(data_stream::StreamTrailerInput{std::move(trailer->value), sender, encryption});
  }
}

}  // namespace livekit::room
