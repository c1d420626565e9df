/*
 * Gives the call commands one way in and one way out. set_call_body pairs each body with
 * read_call_args, which builds a JSON object from the command's spec, and answer_from_task wraps a
 * body's coroutine in `answer`, which turns its outcome into a resolve or a reject.
 */
#include "calls/command_contract.h"

#include <fmt/format.h>

#include "zorv_desktop/args.h"

namespace zorv_lib::calls {
namespace {

// Owns its responder by value, since the Call it came from may be gone when the work ends.
boost::asio::awaitable<void> answer(commands::Responder responder, boost::asio::awaitable<Outcome> work) {
  auto outcome = co_await std::move(work);
  if (outcome) responder.resolve(std::move(*outcome));
  else responder.reject(std::move(outcome.error()));
}

}  // namespace

std::expected<Json, std::string> read_call_args(const commands::CommandSpec& spec,
                                                const commands::InvokeRequest& request) {
  const std::string_view command = spec.name;
  Json args = Json::object();
  for (const auto& arg : spec.args) {
    // Checked per argument, so a bytes payload is refused under the command's first key, while a
    // command that takes no arguments ignores it.
    if (!request.body.empty())
      return std::unexpected(zorv_desktop::invalid_arg_error(
          command, arg.key,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, arg.key)));
    auto value = zorv_desktop::read_arg(request, arg.key, arg.type);
    if (!value) {
      // The framework names a missing key bare; a call command names it inside the argument error.
      if (value.error() == zorv_desktop::missing_key_error(command, arg.key))
        return std::unexpected(zorv_desktop::invalid_arg_error(command, arg.key, value.error()));
      return std::unexpected(value.error());
    }
    args[std::string(arg.key)] = std::move(*value);
  }
  return args;
}

void set_call_body(commands::Dispatcher& dispatcher, Command command, commands::Body body) {
  dispatcher.set_body(command, std::move(body), read_call_args);
}

void answer_from_task(Call& call, const CallEngine& engine, boost::asio::awaitable<Outcome> work) {
  engine.runtime().spawn(answer(call.responder, std::move(work)), std::string(call.request.command)).detach();
}

}  // namespace zorv_lib::calls
