#pragma once
// The answering side of procedure calls: requests that arrive as packets (version 1) or as
// text streams (version 2) are acknowledged at once, run by the registered handler within
// the caller's time limit and answered to the caller alone.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "data_stream/stream_reader.h"
#include "room/rpc_tables.h"
#include "room/rpc_transport.h"

namespace livekit::room {

inline constexpr std::string_view kRpcRequestTopic = "lk.rpc_request";
inline constexpr std::string_view kRpcResponseTopic = "lk.rpc_response";

struct RpcLimits {
  // A request stream larger than this is refused unread past the limit.
  std::size_t max_request_bytes = 1024 * 1024;
  // Handlers running at once; a request beyond that is refused at once.
  std::size_t max_running_handlers = 64;
};

// Counts running handlers against the limit.
class RpcHandlerSlots {
 public:
  explicit RpcHandlerSlots(std::size_t limit) : limit_(limit) {}
  bool try_take() {
    auto n = running_.load();
    while (n < limit_)
      if (running_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void give_back() { running_.fetch_sub(1); }
  std::size_t running() const { return running_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> running_{0};
};

// What answering needs of the room; all of it outlives every answering task.
struct RpcAnswering {
  std::shared_ptr<RpcTransport> transport;
  std::shared_ptr<RpcServer> server;
  std::shared_ptr<RpcClient> client;
  std::shared_ptr<RpcHandlerSlots> slots;
  RpcLimits limits;
};

boost::asio::awaitable<std::expected<void, RpcTransportError>> publish_rpc_ack(RpcTransport& transport,
                                                                              const std::string& caller_identity,
                                                                              const std::string& request_id);
boost::asio::awaitable<std::expected<void, RpcTransportError>> publish_rpc_response(
    RpcTransport& transport, const std::string& caller_identity, const std::string& request_id,
    std::expected<std::string, livekit_protocol::RpcError> answer);

// The handler's answer; 1400 without a handler, 1500 when it fails, 1502 when it is not
// done within the response timeout (a zero timeout sets no limit).
boost::asio::awaitable<RpcResult> invoke_rpc_handler(const RpcAnswering& rpc, RpcInvocation invocation,
                                                     const std::string& method);

// A request packet; `caller_identity` is the sender the server stamped on it.
boost::asio::awaitable<void> rpc_server_task(RpcAnswering rpc, std::string caller_identity,
                                             livekit_protocol::RpcRequest request);
// A request stream on "lk.rpc_request"; `caller_identity` as above.
boost::asio::awaitable<void> handle_rpc_request_v2(RpcAnswering rpc, std::shared_ptr<data_stream::StreamReader> reader,
                                                   std::string caller_identity);
// A response stream on "lk.rpc_response" completes the pending call it names, when the
// participant called is the one answering.
boost::asio::awaitable<void> read_rpc_v2_response(RpcAnswering rpc, std::shared_ptr<data_stream::StreamReader> reader,
                                                  std::string sender_identity);

}  // namespace livekit::room
