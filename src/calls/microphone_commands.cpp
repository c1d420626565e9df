/*
 * Turns the page's four microphone commands into calls on the engine's session. The two that must
 * wait build their options from the JSON arguments first, then hand a coroutine to
 * answer_from_task, whose Outcome becomes the answer. The other two resolve the responder inside
 * the command body. The registered bodies share one CallEngine through the captured pointer and
 * ask it for the session on each call.
 */
#include "calls/microphone_commands.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "calls/command_contract.h"

namespace zorv_lib::calls {
namespace {

// The options both microphone commands hand on; a bitrate not given is 0 (the default).
zorv_call::MicrophoneOptions microphone_options(const Json& args) {
  zorv_call::MicrophoneOptions o;
  if (const auto& device = args["device"]; device.is_string()) o.device = device.get<std::string>();
  if (const auto& bitrate = args["bitrate"]; !bitrate.is_null()) o.bitrate = bitrate.get<uint64_t>();
  o.noise_suppression = args["noiseSuppression"].get<bool>();
  o.auto_gain_control = args["autoGainControl"].get<bool>();
  return o;
}

// Success carries no value, so it becomes an empty Json, which the page reads as null; a failure's
// text is moved through unchanged.
Outcome nothing_or(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return Json();
}

// The parameters are taken by value so that the coroutine's frame owns them: the body that started
// it has returned by the time the awaited session call ends.
boost::asio::awaitable<Outcome> set_microphone(std::shared_ptr<CallSession> session, std::string room, bool enabled,
                                               zorv_call::MicrophoneOptions options) {
  co_return nothing_or(co_await session->set_microphone(std::move(room), enabled, std::move(options)));
}

boost::asio::awaitable<Outcome> switch_microphone(std::shared_ptr<CallSession> session, std::string room,
                                                  zorv_call::MicrophoneOptions options) {
  co_return nothing_or(co_await session->switch_microphone(std::move(room), std::move(options)));
}

}  // namespace

// Going through text avoids the digits a plain widening would show: 0.1f cast to double prints as
// 0.10000000149011612, while "0.1" read by stod stays 0.1.
std::optional<double> level_answer(float level) {
  // JSON has no NaN or infinity, so these leave here as no value and are answered as null.
  if (!std::isfinite(level)) return std::nullopt;
  // fmt writes a float's shortest round-trip form; read as a double it prints the same.
  return std::stod(fmt::format("{}", level));
}

void register_microphone_commands(commands::Dispatcher& dispatcher, std::shared_ptr<CallEngine> engine) {
  set_call_body(dispatcher, Command::call_set_microphone, [engine](Call& call) {
    auto& a = call.args;
    auto options = microphone_options(a);
    answer_from_task(call, *engine,
                     set_microphone(engine->get(), a["room"].get<std::string>(), a["enabled"].get<bool>(),
                                    std::move(options)));
  });
  set_call_body(dispatcher, Command::call_switch_microphone, [engine](Call& call) {
    auto& a = call.args;
    auto options = microphone_options(a);
    answer_from_task(call, *engine, switch_microphone(engine->get(), a["room"].get<std::string>(), std::move(options)));
  });
  // These two answer at once on the main thread: one word written or read, no lock.
  set_call_body(dispatcher, Command::call_set_input_volume, [engine](Call& call) {
    engine->get()->set_input_volume(call.args["volume"].get<float>());
    call.responder.resolve(Json());
  });
  set_call_body(dispatcher, Command::call_microphone_level, [engine](Call& call) {
    auto level = level_answer(engine->get()->microphone_level());
    call.responder.resolve(level ? Json(*level) : Json());
  });
}

}  // namespace zorv_lib::calls
