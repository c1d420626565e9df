/*
 * Keeps the handler registry and the two tables that match incoming acknowledgements and answers
 * to waiting calls by request id. Whoever takes an entry out of a table owns its single-use
 * sender, so a waiter is signalled at most once. Each table has its own mutex, the two are never
 * held together, and values are sent only after the lock is released.
 */
#include "room/rpc_tables.h"

#include <vector>

namespace livekit::room {

void RpcServer::register_method(std::string method, RpcMethodHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void RpcServer::unregister_method(const std::string& method) {
  std::lock_guard lock(mutex_);
  handlers_.erase(method);
}

RpcMethodHandler RpcServer::find(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(method);
  // The copied shared pointer keeps a running handler alive even if it is replaced or unregistered
  // meanwhile; an unknown name gives null.
  return it == handlers_.end() ? nullptr : it->second;
}

void RpcClient::add_pending_ack(std::string request_id, std::string callee_identity, AckSender waiter) {
  std::lock_guard lock(acks_mutex_);
  // A repeated id would replace the entry and drop the earlier waiter, so ids must be unique among
  // pending calls.
  pending_acks_.insert_or_assign(std::move(request_id), Pending{std::move(callee_identity), std::move(waiter)});
}

void RpcClient::add_pending_response(std::string request_id, std::string callee_identity, ResponseSender waiter) {
  std::lock_guard lock(responses_mutex_);
  pending_responses_.insert_or_assign(std::move(request_id),
                                      PendingResponse{std::move(callee_identity), std::move(waiter)});
}

bool RpcClient::complete_ack(const std::string& request_id) {
  std::optional<AckSender> waiter;
  {
    std::lock_guard lock(acks_mutex_);
    auto it = pending_acks_.find(request_id);
    if (it == pending_acks_.end()) return false;
    waiter.emplace(std::move(it->second.ack));
    // Erased under the same lock that found it, so a second acknowledgement of this id returns
    // false.
    pending_acks_.erase(it);
  }
  (void)std::move(*waiter).send(true);
  return true;
}

bool RpcClient::complete_ack(const std::string& request_id, const std::string& sender_identity) {
  std::optional<AckSender> waiter;
  {
    std::lock_guard lock(acks_mutex_);
    auto it = pending_acks_.find(request_id);
    if (it == pending_acks_.end() || it->second.callee_identity != sender_identity) return false;
    waiter.emplace(std::move(it->second.ack));
    pending_acks_.erase(it);
  }
  (void)std::move(*waiter).send(true);
  return true;
}

void RpcClient::forget(const std::string& request_id) {
  {
    std::lock_guard lock(acks_mutex_);
    pending_acks_.erase(request_id);
  }
  std::lock_guard lock(responses_mutex_);
  // An answer that arrives after this finds no entry, and complete_response returns false.
  pending_responses_.erase(request_id);
}

bool RpcClient::complete_response(const std::string& request_id, const std::string& sender_identity,
                                  RpcResult result) {
  std::optional<ResponseSender> waiter;
  {
    std::lock_guard lock(responses_mutex_);
    auto it = pending_responses_.find(request_id);
    if (it == pending_responses_.end() || it->second.callee_identity != sender_identity) return false;
    waiter.emplace(std::move(it->second.response));
    pending_responses_.erase(it);
  }
  (void)std::move(*waiter).send(std::move(result));
  return true;
}

void RpcClient::fail_participant(const std::string& identity) {
  {
    std::lock_guard lock(acks_mutex_);
    // Erasing destroys the senders without a value; the caller takes that as acknowledged and
    // learns the outcome from its response slot.
    std::erase_if(pending_acks_, [&](const auto& kv) { return kv.second.callee_identity == identity; });
  }
  std::vector<ResponseSender> failed;
  {
    std::lock_guard lock(responses_mutex_);
    for (auto it = pending_responses_.begin(); it != pending_responses_.end();) {
      if (it->second.callee_identity == identity) {
        // Collected here and signalled after the unlock, so no waiter is woken while the table is
        // locked.
        failed.push_back(std::move(it->second.response));
        it = pending_responses_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : failed) (void)std::move(w).send(std::unexpected(RpcError::built_in(RpcErrorCode::RecipientDisconnected)));
}

void RpcClient::fail_all() {
  {
    std::lock_guard lock(acks_mutex_);
    pending_acks_.clear();
  }
  std::map<std::string, PendingResponse> failed;
  {
    std::lock_guard lock(responses_mutex_);
    // The swap empties the table in one step; a call added after it is not failed by this pass.
    failed.swap(pending_responses_);
  }
  for (auto& [id, p] : failed)
    (void)std::move(p.response).send(std::unexpected(RpcError::built_in(RpcErrorCode::RecipientDisconnected)));
}

// A call waiting for both signals counts twice, and the tables are read one after the other, so
// the sum is not a single snapshot.
std::size_t RpcClient::pending_count() const {
  std::size_t n = 0;
  {
    std::lock_guard lock(acks_mutex_);
    n += pending_acks_.size();
  }
  std::lock_guard lock(responses_mutex_);
  return n + pending_responses_.size();
}

}  // namespace livekit::room
