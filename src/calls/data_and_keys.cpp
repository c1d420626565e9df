#include "calls/data_and_keys.h"

#include "calls/command_contract.h"
#include "calls/hex_key.h"

namespace zorv_lib::calls {
namespace {

boost::asio::awaitable<Outcome> publish(std::shared_ptr<CallSession> session, std::string room, std::string topic,
                                        std::string payload) {
  // The text's own UTF-8 bytes, unchanged; an empty topic is sent as one.
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  auto sent = co_await session->publish_data(std::move(room), std::move(topic), std::move(bytes));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Json();
}

}  // namespace

void register_data_and_keys(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine) {
  set_call_body(dispatcher, Command::call_publish_data, [engine](Call& call) {
    auto& a = call.args;
    answer_from_task(call, *engine,
                     publish(engine->get(), a["room"].get<std::string>(), a["topic"].get<std::string>(),
                             a["payload"].get<std::string>()));
  });
  // Runs at once on the main thread. A key that does not decode is refused before the engine is
  // started: a bad key changes nothing, the engine included.
  set_call_body(dispatcher, Command::call_set_key, [engine](Call& call) {
    auto key = decode_hex(call.args["key"].get_ref<const std::string&>());
    if (!key) return call.responder.reject(std::string(kNotAKey));
    engine->get()->set_key(call.args["identity"].get<std::string>(), call.args["index"].get<int32_t>(),
                           std::move(*key));
    call.responder.resolve(Json());
  });
}

}  // namespace zorv_lib::calls
