// Procedure calls and data-stream parts that arrive as data packets, and the transport
// through which the room answers calls.
#include "room/room.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"

namespace livekit::room {

namespace lp = livekit_protocol;

namespace {

// Holds the room weakly, so a call that keeps this transport does not keep the room alive. Each
// send locks the room for its own length; once the room is gone, a send returns an error instead
// of reaching the engine.
class RoomRpcTransport final : public RpcTransport {
 public:
  explicit RoomRpcTransport(std::weak_ptr<Room> room) : room_(std::move(room)) {}

  boost::asio::awaitable<std::expected<void, RpcTransportError>> publish(lp::DataPacket packet) override {
    auto room = room_.lock();
    if (!room) co_return std::unexpected(RpcTransportError{"room is closed"});
    auto r = co_await room->engine()->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable);
    // The engine's error goes on only as text: callers can log it but not branch on its kind.
    if (!r) co_return std::unexpected(RpcTransportError{r.error().to_string()});
    co_return std::expected<void, RpcTransportError>{};
  }

  boost::asio::awaitable<std::expected<data_stream::TextStreamInfo, data_stream::DataStreamError>> send_text(
      std::string text, data_stream::TextStreamOptions options) override {
    auto room = room_.lock();
    // The result type here is a stream error, not a transport error, so a closed room shows up as
    // kind Internal.
    if (!room) co_return std::unexpected(data_stream::DataStreamError(data_stream::DataStreamError::Kind::Internal));
    co_return co_await room->send_text(std::move(text), std::move(options));
  }

 private:
  std::weak_ptr<Room> room_;
};

}  // namespace

std::shared_ptr<RpcTransport> make_room_rpc_transport(const std::shared_ptr<Room>& room) {
  return std::make_shared<RoomRpcTransport>(room);
}

// Builds the matching engine event and calls its on_engine_event overload directly, so the handler
// has returned before this does. A value of another kind falls through the chain without effect.
void Room::handle_data_packet(lp::DataPacket packet, const std::string& sender, lp::Encryption::Type encryption) {
  if (!packet.value) return;
  auto encryption_type = static_cast<rtc_engine::EncryptionType>(encryption);
  auto& value = *packet.value;
  if (auto* request = std::get_if<lp::DataPacket::RpcRequest>(&value)) {
    auto& r = request->value;
    // An empty sender becomes nullopt here, whereas acks, responses and stream parts pass the
    // string on as it is, empty or not.
    E::RpcRequest e{sender.empty() ? std::nullopt : std::optional(sender), std::move(r.id), std::move(r.method),
                    std::move(r.payload), std::chrono::milliseconds(r.response_timeout_ms), r.version};
    on_engine_event(e);
  } else if (auto* ack = std::get_if<lp::DataPacket::RpcAck>(&value)) {
    E::RpcAck e{std::move(ack->value.request_id), sender};
    on_engine_event(e);
  } else if (auto* response = std::get_if<lp::DataPacket::RpcResponse>(&value)) {
    auto& r = response->value;
    E::RpcResponse e;
    e.request_id = r.request_id;
    e.responder_identity = sender;
    // A response with no value leaves both payload and error unset; the event still goes on with
    // its request id and responder.
    if (r.value) {
      if (auto* payload = std::get_if<lp::RpcResponse::Payload>(&*r.value))
        e.payload = std::move(payload->value);
      else if (auto* error = std::get_if<lp::RpcResponse::Error>(&*r.value))
        e.error = std::move(error->value);
      else
        e.error = RpcError::built_in(RpcErrorCode::ApplicationError).to_proto();  // compressed: not read
    }
    on_engine_event(e);
  } else if (auto* header = std::get_if<lp::DataPacket::StreamHeader>(&value)) {
    // Stream parts take the packet's encryption type along; the procedure-call events above do not
    // carry it.
    E::DataStreamHeader e{std::move(header->value), sender, encryption_type};
    on_engine_event(e);
  } else if (auto* chunk = std::get_if<lp::DataPacket::StreamChunk>(&value)) {
    E::DataStreamChunk e{std::move(chunk->value), sender, encryption_type};
    on_engine_event(e);
  } else if (auto* trailer = std::get_if<lp::DataPacket::StreamTrailer>(&value)) {
    E::DataStreamTrailer e{std::move(trailer->value), sender, encryption_type};
    on_engine_event(e);
  }
}

}  // namespace livekit::room
