// The dispatch of the web application's 53 commands: names, argument keys and types, and
// which run at once on the main thread and which as tasks. A command whose subsystem is not
// built answers a clear error after reading its arguments.
//
// The table is generated from the page contract (web/src/native/contract.json), which also gives
// the pages their types: a command is renamed or given another argument there, and both sides
// follow or fail to build. Bodies are put in by `Command`, so that a body of a command the table
// no longer has does not compile.
//
// Threads: the dispatcher is made, filled and invoked on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/page_contract.h"
#include "zorv_desktop/args.h"
#include "zorv_desktop/invoke.h"

namespace zorv_lib::commands {

using zorv_desktop::ArgType;
using zorv_desktop::InvokeRequest;
using zorv_desktop::Json;
using zorv_desktop::Responder;

enum class Runs { Main, Spawned };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  Command id;
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;  // in reading order
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Every argument read in order, as an object keyed like the request; the first failure's text.
std::expected<Json, std::string> read_args(const CommandSpec& spec, const InvokeRequest& request);

// One call as its body sees it: the request, its arguments already read, and the responder.
struct Call {
  InvokeRequest request;
  Json args;
  Responder responder;
};
using Body = std::function<void(Call&)>;
using Spawn = std::function<void(std::function<void()>)>;
// Reads a command's arguments in its own way (with its own error texts); read_args when none.
using ArgReader = std::function<std::expected<Json, std::string>(const CommandSpec&, const InvokeRequest&)>;

std::string not_available(std::string_view command);

class Dispatcher {
 public:
  // `spawn` starts a task off the main thread for the commands that run as tasks.
  explicit Dispatcher(Spawn spawn);

  // Puts the body of `command` in place of its stand-in; `reader`, when given, reads its arguments.
  void set_body(Command command, Body body, ArgReader reader = {});

  // The invoke handler: false for a name that is none of the 53.
  bool invoke(InvokeRequest request, Responder responder);

 private:
  Spawn spawn_;
  struct Entry {
    Body body;
    ArgReader reader;
  };
  std::array<Entry, kCommandCount> bodies_;
};

}  // namespace zorv_lib::commands
