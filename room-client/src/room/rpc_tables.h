#pragma once
// The room's registry of procedure handlers and its tables of its own pending calls.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "room/rpc_error.h"
#include "zorv_rt/oneshot.h"

namespace livekit::room {

struct RpcInvocation {
  std::string request_id;
  std::string caller_identity;
  std::string payload;
  std::chrono::milliseconds response_timeout{0};
};

using RpcResult = std::expected<std::string, RpcError>;
using RpcMethodHandler = std::shared_ptr<std::function<boost::asio::awaitable<RpcResult>(RpcInvocation)>>;

class RpcServer {
 public:
  // One handler per method name (compared byte for byte); a new one replaces the old.
  void register_method(std::string method, RpcMethodHandler handler);
  void unregister_method(const std::string& method);
  // The handler of `method`, copied out so that it runs without the table's lock.
  RpcMethodHandler find(const std::string& method) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RpcMethodHandler> handlers_;
};

class RpcClient {
 public:
  using AckSender = zorv_rt::oneshot::Sender<bool>;
  using ResponseSender = zorv_rt::oneshot::Sender<RpcResult>;

  void add_pending_ack(std::string request_id, std::string callee_identity, AckSender waiter);
  void add_pending_response(std::string request_id, std::string callee_identity, ResponseSender waiter);

  // False when no call with this id is pending.
  bool complete_ack(const std::string& request_id);
  // As above, but only the participant that was called may acknowledge.
  bool complete_ack(const std::string& request_id, const std::string& sender_identity);
  // The caller stopped waiting (time-out or a failed send): both entries go.
  void forget(const std::string& request_id);
  // Only the participant that was called may answer: a result from anyone else leaves the
  // entry in place and counts as unknown.
  bool complete_response(const std::string& request_id, const std::string& sender_identity, RpcResult result);

  // The callee left: its acknowledgement waiters see a closed signal, its response waiters
  // get "Recipient disconnected".
  void fail_participant(const std::string& identity);
  // The room closes: every pending call fails as if its callee had left.
  void fail_all();

  std::size_t pending_count() const;

 private:
  struct Pending {
    std::string callee_identity;
    AckSender ack;
  };
  struct PendingResponse {
    std::string callee_identity;
    ResponseSender response;
  };
  mutable std::mutex acks_mutex_;
  std::map<std::string, Pending> pending_acks_;
  mutable std::mutex responses_mutex_;
  std::map<std::string, PendingResponse> pending_responses_;
};

}  // namespace livekit::room
