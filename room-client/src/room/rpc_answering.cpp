/*
 * Answers incoming procedure calls and, on the calling side, takes in answers that arrive as text
 * streams. A request comes either as one packet (version 1) or as a text stream with its details
 * in attributes (version 2); both paths acknowledge first, check the version, and then share the
 * same handler step, which looks up the method, takes a slot and applies the time limit. Version 1
 * answers in a packet, while version 2 sends a successful result as a stream and errors as
 * packets. Everything goes out through the transport, and failures to send are mostly logged, not
 * retried.
 */
#include "room/rpc_answering.h"

#include "zorv_rt/debug_fmt.h"
#include "zorv_rt/log.h"
#include "zorv_rt/runtime.h"
#include "zorv_rt/select.h"
#include "zorv_rt/time.h"

namespace livekit::room {

namespace lp = livekit_protocol;

namespace {

auto& server_log() {
  static auto logger = zorv_rt::logger("livekit::room::rpc::server");
  return logger;
}
auto& client_log() {
  static auto logger = zorv_rt::logger("livekit::room::rpc::client");
  return logger;
}

// Names exactly one destination, so acks and answers go to the caller alone.
lp::DataPacket addressed(lp::DataPacket::Value value, const std::string& to) {
  lp::DataPacket p;
  p.kind = lp::DataPacket::Kind::Reliable;
  p.destination_identities = {to};
  p.value = std::move(value);
  return p;
}

std::expected<std::string, lp::RpcError> wire(RpcResult result) {
  if (result) return std::move(*result);
  return std::unexpected(result.error().to_proto());
}

// A decimal attribute: digits with at most one leading plus sign; anything else, an empty
// text or a value past `max` is unreadable.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after the plus sign is removed, so a lone "+" is unreadable too; in "++5" the second
  // plus fails the digit test.
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never overflows. With max 4294967295 and v at 429496729, a
    // next digit 5 gives (max - 5) / 10 = 429496729 and passes; a 6 gives 429496728 and is
    // refused.
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::string RpcTransportError::debug() const {
  std::string out = "RpcTransportError(\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not count as control characters and
  // pass through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

// Takes its arguments by reference, so the caller must await it while they are alive; the same
// holds for publish_rpc_response.
boost::asio::awaitable<std::expected<void, RpcTransportError>> publish_rpc_ack(RpcTransport& transport,
                                                                              const std::string& caller_identity,
                                                                              const std::string& request_id) {
  lp::RpcAck ack;
  ack.request_id = request_id;
  auto packet = addressed(lp::DataPacket::RpcAck{std::move(ack)}, caller_identity);
  co_return co_await transport.publish(std::move(packet));
}

boost::asio::awaitable<std::expected<void, RpcTransportError>> publish_rpc_response(
    RpcTransport& transport, const std::string& caller_identity, const std::string& request_id,
    std::expected<std::string, lp::RpcError> answer) {
  lp::RpcResponse response;
  response.request_id = request_id;
  if (answer)
    response.value = lp::RpcResponse::Payload{std::move(*answer)};
  else
    response.value = lp::RpcResponse::Error{std::move(answer.error())};
  auto packet = addressed(lp::DataPacket::RpcResponse{std::move(response)}, caller_identity);
  co_return co_await transport.publish(std::move(packet));
}

namespace {

// Runs the handler in a task of its own so that a failing handler costs only its call.
boost::asio::awaitable<RpcResult> run_handler(RpcMethodHandler handler, RpcInvocation invocation) {
  // The handler is a by-value parameter and so lives in this coroutine's frame for as long as the
  // call runs.
  co_return co_await (*handler)(std::move(invocation));
}

}  // namespace

// Shared by both protocol versions. Each way of failing comes back as an RpcError, so callers
// always have something to send.
boost::asio::awaitable<RpcResult> invoke_rpc_handler(const RpcAnswering& rpc, RpcInvocation invocation,
                                                     const std::string& method) {
  auto handler = rpc.server->find(method);
  if (!handler) co_return std::unexpected(RpcError::built_in(RpcErrorCode::UnsupportedMethod));
  // Taken only after the lookup, so calls to unknown methods use up no slot. From here on every
  // exit must return it, which the guard below does.
  if (!rpc.slots->try_take()) {
    server_log()->error("refusing RPC request {}: {} handlers already running", invocation.request_id,
                        rpc.slots->running());
    co_return std::unexpected(RpcError::built_in(RpcErrorCode::ApplicationError, "too many calls in progress"));
  }
  struct GiveBack {
    std::shared_ptr<RpcHandlerSlots> slots;
    ~GiveBack() { slots->give_back(); }
  } give_back{rpc.slots};

  // Copied out first, because the invocation is moved into the handler's task on the next line.
  auto timeout = invocation.response_timeout;
  auto task = zorv_rt::Handle::current().spawn(run_handler(std::move(handler), std::move(invocation)), "rpc handler");
  std::optional<zorv_rt::JoinHandle<RpcResult>::PollOutput> done;
  // A timeout of zero means no limit: the handler is simply joined.
  if (timeout.count() > 0) {
    auto ready = co_await zorv_rt::select(task, zorv_rt::sleep_branch(timeout));
    if (ready.index() == 1) {
      task.abort();
      server_log()->error("RPC method handler did not answer within {} ms", timeout.count());
      co_return std::unexpected(RpcError::built_in(RpcErrorCode::ResponseTimeout));
    }
    done.emplace(std::move(std::get<0>(ready)));
  } else {
    done.emplace(co_await task.join());
  }
  // This is the task's own failure, a handler that threw or was cancelled. The detail stays in the
  // log and the caller gets a plain ApplicationError.
  if (!*done) {
    server_log()->error("RPC method handler returned an error: {}",
                        done->error().is_cancelled() ? std::string("task was cancelled") : done->error().message);
    co_return std::unexpected(RpcError::built_in(RpcErrorCode::ApplicationError));
  }
  // The first dereference opens the optional, the second the join result. What remains is the
  // handler's own RpcResult, which may itself be an error.
  co_return std::move(**done);
}

boost::asio::awaitable<void> rpc_server_task(RpcAnswering rpc, std::string caller, lp::RpcRequest request) {
  if (auto acked = co_await publish_rpc_ack(*rpc.transport, caller, request.id); !acked)
    server_log()->error("Failed to publish RPC ACK: {}", acked.error().debug());
  RpcResult result;
  // The acknowledgement has already gone out, so a caller with another version hears both an ack
  // and this error.
  if (request.version != 1) {
    result = std::unexpected(RpcError::built_in(RpcErrorCode::UnsupportedVersion));
  } else {
    RpcInvocation invocation{request.id, caller, std::move(request.payload),
                             std::chrono::milliseconds(request.response_timeout_ms)};
    result = co_await invoke_rpc_handler(rpc, std::move(invocation), request.method);
    // A result of exactly MAX_PAYLOAD_BYTES still passes; a larger one is replaced by an error and
    // not sent.
    if (result && result->size() > MAX_PAYLOAD_BYTES)
      result = std::unexpected(RpcError::built_in(RpcErrorCode::ResponsePayloadTooLarge));
  }
  if (auto sent = co_await publish_rpc_response(*rpc.transport, caller, request.id, wire(std::move(result))); !sent)
    server_log()->error("Failed to publish RPC response: {}", sent.error().debug());
}

// Runs detached, so it takes its arguments by value; holding the reader also keeps the attributes
// referenced below alive.
boost::asio::awaitable<void> handle_rpc_request_v2(RpcAnswering rpc, std::shared_ptr<data_stream::StreamReader> reader,
                                                   std::string caller) {
  const auto& attributes = reader->info().attributes;
  auto attribute = [&](const char* key) {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
  };
  std::string request_id = attribute("lk.rpc_request_id");
  std::string method = attribute("lk.rpc_request_method");
  // A missing or unreadable timeout becomes 15 seconds, but a readable "0" stays 0 and means no
  // limit. The cap further down, 2^40 ms, is about 35 years, or 1.1e18 ns, which still fits a
  // signed 64-bit count of nanoseconds.
  auto timeout_ms = parse_decimal(attribute("lk.rpc_request_response_timeout_ms"), UINT64_MAX).value_or(15'000);
  // A missing or unreadable version becomes 0 and is refused below like any other version but 2.
  auto version = parse_decimal(attribute("lk.rpc_request_version"), UINT32_MAX).value_or(0);

  if (auto acked = co_await publish_rpc_ack(*rpc.transport, caller, request_id); !acked)
    server_log()->error("Failed to publish RPC ACK: {}", acked.error().debug());
  if (version != 2) {
    auto e = RpcError::built_in(RpcErrorCode::UnsupportedVersion).to_proto();
    (void)co_await publish_rpc_response(*rpc.transport, caller, request_id, std::unexpected(std::move(e)));
    co_return;
  }
  // Acknowledgement and version check come before this wait, so a long request is acknowledged
  // early and an unsupported one is never read.
  auto text = co_await reader->read_all(rpc.limits.max_request_bytes);
  if (!text) {
    server_log()->error("Failed to read RPC v2 request stream: {}", text.error().message());
    auto code = text.error().kind() == data_stream::DataStreamError::Kind::PayloadTooLarge
                    ? RpcErrorCode::RequestPayloadTooLarge
                    : RpcErrorCode::ApplicationError;
    auto e = RpcError::built_in(code, "Failed to read request stream: " + text.error().message()).to_proto();
    (void)co_await publish_rpc_response(*rpc.transport, caller, request_id, std::unexpected(std::move(e)));
    co_return;
  }
  // Past what a duration holds, the limit is as good as none.
  auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, std::uint64_t{1} << 40));
  RpcInvocation invocation{request_id, caller, std::move(*text), limit};
  auto result = co_await invoke_rpc_handler(rpc, std::move(invocation), method);
  if (!result) {
    if (auto sent = co_await publish_rpc_response(*rpc.transport, caller, request_id, wire(std::move(result))); !sent)
      server_log()->error("Failed to publish RPC error response: {}", sent.error().debug());
    co_return;
  }
  data_stream::TextStreamOptions options;
  options.topic = std::string(kRpcResponseTopic);
  options.destination_identities = {caller};
  // The caller's read_rpc_v2_response finds its call by this attribute and drops a stream without
  // it.
  options.attributes["lk.rpc_request_id"] = request_id;
  auto sent = co_await rpc.transport->send_text(std::move(*result), std::move(options));
  if (!sent) {
    server_log()->error("Failed to send RPC v2 response stream: {}", sent.error().message());
    // The stream could not be sent, so the caller is told through an ordinary response packet
    // instead.
    auto e = RpcError::built_in(RpcErrorCode::SendFailed, sent.error().message()).to_proto();
    (void)co_await publish_rpc_response(*rpc.transport, caller, request_id, std::unexpected(std::move(e)));
  }
}

boost::asio::awaitable<void> read_rpc_v2_response(RpcAnswering rpc, std::shared_ptr<data_stream::StreamReader> reader,
                                                  std::string sender) {
  const auto& attributes = reader->info().attributes;
  auto it = attributes.find("lk.rpc_request_id");
  if (it == attributes.end()) {
    client_log()->error("RPC v2 response stream missing request_id attribute");
    co_return;
  }
  std::string request_id = it->second;
  // The limit for requests applies to responses as well.
  auto text = co_await reader->read_all(rpc.limits.max_request_bytes);
  RpcResult result;
  if (text) {
    result = std::move(*text);
  } else {
    client_log()->error("Failed to read RPC v2 response stream: {}", text.error().message());
    // A failed read still completes the pending call, with an error, so that its caller need not
    // wait on.
    result = std::unexpected(
        RpcError::built_in(RpcErrorCode::ApplicationError, "Failed to read response stream: " + text.error().message()));
  }
  // complete_response runs whether or not the read succeeded; an unmatched id is logged only for a
  // response that was read, since a failed read is already in the log.
  if (!rpc.client->complete_response(request_id, sender, std::move(result)) && text)
    client_log()->error("Response stream received for unexpected RPC request: {}", request_id);
}

}  // namespace livekit::room
