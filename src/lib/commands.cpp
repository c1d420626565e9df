/*
 * Looks up a command by name, reads its arguments and runs its body, at once or through the spawn
 * function. The table gives each command's id, which is the index of its body and reader in the
 * dispatcher. Failures in reading and absent bodies reject through the responder.
 */
#include "lib/commands.h"

#include <fmt/format.h>


namespace zorv_lib::commands {
namespace {

using enum ArgType;
constexpr Runs M = Runs::Main;
constexpr Runs S = Runs::Spawned;

// Built on first use and kept until the process ends, so pointers from find_command stay valid
// inside tasks.
const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> commands = {
#include "lib/page_contract_table.inc"
  };
  return commands;
}

void answer_true(Call& call) { call.responder.resolve(true); }

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : table())
    if (spec.name == name) return &spec;
  return nullptr;
}

std::expected<Json, std::string> read_args(const CommandSpec& spec, const InvokeRequest& request) {
  Json args = Json::object();
  for (const auto& arg : spec.args) {
    auto value = zorv_desktop::read_arg(request, arg.key, arg.type);
    if (!value) return std::unexpected(value.error());
    args[std::string(arg.key)] = std::move(*value);
  }
  return args;
}

std::string not_available(std::string_view command) {
  return fmt::format("the command {} is not available in this build", command);
}

Dispatcher::Dispatcher(Spawn spawn) : spawn_(std::move(spawn)) {
  // No arguments, no effect, extra arguments ignored.
  set_body(Command::call_available, answer_true);
  set_body(Command::call_can_share_sound, answer_true);
}

void Dispatcher::set_body(Command command, Body body, ArgReader reader) {
  bodies_[static_cast<std::size_t>(command)] = Entry{std::move(body), std::move(reader)};
}

// False leaves the call unanswered; true means only that the name is known, since errors go to the
// responder.
bool Dispatcher::invoke(InvokeRequest request, Responder responder) {
  const CommandSpec* spec = find_command(request.command);
  if (!spec) return false;
  // A copy, so that a task already started keeps its body when set_body replaces the entry.
  Entry entry = bodies_[static_cast<std::size_t>(spec->id)];
  auto run = [spec, body = std::move(entry.body), reader = std::move(entry.reader), request = std::move(request),
              responder = std::move(responder)]() mutable {
    // Arguments are read before the body is looked at, so a bad argument is reported even for a
    // command that has none.
    auto args = reader ? reader(*spec, request) : read_args(*spec, request);
    if (!args) return responder.reject(args.error());
    if (!body) return responder.reject(not_available(spec->name));
    Call call{std::move(request), std::move(*args), std::move(responder)};
    body(call);
  };
  if (spec->runs == Runs::Main || !spawn_) run();
  else spawn_(std::move(run));
  return true;
}

}  // namespace zorv_lib::commands
