#include "ipc/messages.h"

namespace zorv_lib::ipc {

IpcError rpc_error(std::int64_t code, std::string message) { return {code, std::move(message)}; }

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_blank_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

std::expected<RpcRequest, RpcRequestError> parse_rpc_request(std::string_view line) {
  // Copying, comparing and writing a value recurse once per level: a line of nothing but
  // brackets must not run a worker thread out of stack, so deeper values are no JSON here.
  bool too_deep = false;
  Json::parser_callback_t depth_check = [&too_deep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  // The parser would skip a byte-order mark; on the pipe it is no JSON.
  Json message = line.starts_with("\xEF\xBB\xBF") ? Json(Json::value_t::discarded)
                                                     : Json::parse(line, depth_check, false);
  if (message.is_discarded() || too_deep) return std::unexpected(RpcRequestError{rpc_error(kParseError, "not JSON"), Json()});

  std::optional<Json> id;
  if (message.is_object())
    if (auto it = message.find("id"); it != message.end()) id = *it;

  auto method = message.is_object() ? message.find("method") : Json::iterator{};
  if (!message.is_object() || method == message.end() || !method->is_string())
    return std::unexpected(RpcRequestError{rpc_error(kInvalidRequest, "no method"), id.value_or(Json())});

  Json params = Json::object();
  if (auto it = message.find("params"); it != message.end() && !it->is_null()) {
    if (!it->is_object())
      return std::unexpected(RpcRequestError{rpc_error(kInvalidParams, "params are an object, or left out"), id});
    params = *it;
  }
  return RpcRequest{std::move(id), method->get<std::string>(), std::move(params)};
}

std::string write_rpc_response(const Json& id, const std::expected<Json, IpcError>& outcome) {
  Json answer = {{"id", id}, {"jsonrpc", "2.0"}};
  if (outcome) answer["result"] = *outcome;
  else answer["error"] = {{"code", outcome.error().code}, {"message", outcome.error().message}};
  return dump_compact(answer);
}

std::string encode_rpc_notification(std::string_view method, const Json& params) {
  return dump_compact(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

}  // namespace zorv_lib::ipc
