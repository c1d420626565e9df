// The room's own procedure calls to other participants. A call is entered in the pending
// tables before its request leaves, so an acknowledgement or an answer that overtakes the
// send still finds it; whatever ends the call (answer, time-out, the callee leaving, the
// room closing) removes it.
#include "data_stream/stream_uuid.h"
#include "room/room.h"
#include "zorv_rt/log.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::room {

namespace lp = livekit_protocol;

namespace {

auto& client_log() {
  static auto logger = zorv_rt::logger("livekit::room::rpc::client");
  return logger;
}

// Client protocol from which a participant reads procedure calls sent as data streams.
constexpr std::int32_t kStreamRpcClientProtocol = 1;

std::unexpected<RpcError> failed(RpcErrorCode code, std::optional<std::string_view> data = std::nullopt) {
  return std::unexpected(RpcError::built_in(code, data));
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, RpcError>> Room::perform_rpc(PerformRpcParams params) {
  auto callee = participant_by_identity(params.destination_identity);
  if (!callee) co_return failed(RpcErrorCode::RecipientNotFound);
  auto form = params.form.value_or(client_protocol_of(params.destination_identity) >= kStreamRpcClientProtocol
                                       ? RpcRequestForm::Stream
                                       : RpcRequestForm::Packet);
  const std::size_t limit = form == RpcRequestForm::Packet ? MAX_PAYLOAD_BYTES : options_.rpc.max_request_bytes;
  if (params.payload.size() > limit) co_return failed(RpcErrorCode::RequestPayloadTooLarge);

  const std::string request_id = data_stream::new_stream_id();
  const auto timeout = params.response_timeout;
  auto [ack_tx, ack_rx] = zorv_rt::oneshot::channel<bool>();
  auto [response_tx, response_rx] = zorv_rt::oneshot::channel<RpcResult>();
  rpc_.client->add_pending_ack(request_id, params.destination_identity, std::move(ack_tx));
  rpc_.client->add_pending_response(request_id, params.destination_identity, std::move(response_tx));
  // The clock starts before the send: a slow send eats into the callee's time, not past it.
  auto ack_deadline = zorv_rt::sleep_branch(std::min(options_.rpc_calls.ack_timeout, timeout));
  auto response_deadline = zorv_rt::sleep_branch(timeout);

  std::optional<std::string> send_error;
  if (form == RpcRequestForm::Packet) {
    lp::RpcRequest request;
    request.id = request_id;
    request.method = params.method;
    request.payload = std::move(params.payload);
    request.response_timeout_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(timeout.count(), 0, UINT32_MAX));
    request.version = 1;
    lp::DataPacket packet;
    packet.destination_identities = {params.destination_identity};
    packet.value = lp::DataPacket::RpcRequest{std::move(request)};
    auto sent = co_await rpc_.transport->publish(std::move(packet));
    if (!sent) send_error = sent.error().text;
  } else {
    data_stream::TextStreamOptions options;
    options.topic = std::string(kRpcRequestTopic);
    options.destination_identities = {params.destination_identity};
    options.attributes["lk.rpc_request_id"] = request_id;
    options.attributes["lk.rpc_request_method"] = params.method;
    options.attributes["lk.rpc_request_response_timeout_ms"] = std::to_string(timeout.count());
    options.attributes["lk.rpc_request_version"] = "2";
    auto sent = co_await rpc_.transport->send_text(std::move(params.payload), std::move(options));
    if (!sent) send_error = sent.error().message();
  }
  if (send_error) {
    rpc_.client->forget(request_id);
    client_log()->error("Failed to send RPC request {}: {}", request_id, *send_error);
    co_return failed(RpcErrorCode::SendFailed, *send_error);
  }

  // The acknowledgement first; an answer may come before it and ends the call at once.
  bool acked = false;
  for (;;) {
    auto ready = co_await zorv_rt::select(zorv_rt::when(!acked, ack_rx), response_rx,
                                          zorv_rt::when(!acked, ack_deadline), response_deadline);
    switch (ready.index()) {
      case 0:
        // A dropped acknowledgement slot means the callee left; its answer slot says so.
        acked = true;
        continue;
      case 1: {
        auto& result = std::get<1>(ready);
        if (!result) co_return failed(RpcErrorCode::RecipientDisconnected);  // the room closed
        co_return std::move(*result);
      }
      case 2:
        rpc_.client->forget(request_id);
        co_return failed(RpcErrorCode::ConnectionTimeout);
      default:
        rpc_.client->forget(request_id);
        co_return failed(acked ? RpcErrorCode::ResponseTimeout : RpcErrorCode::ConnectionTimeout);
    }
  }
}

}  // namespace livekit::room
