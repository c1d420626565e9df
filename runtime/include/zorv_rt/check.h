#pragma once
// Broken invariants end the process with a message, like a Rust panic:
//
//   ZORV_CHECK(slot.has_value(), "the audio thread could not be started");
//
// The message goes straight to standard error, whatever the log filter says, as
// "thread '<name>' panicked at <file>:<line>:<column>:\n<msg>"; then the process aborts.
#include <source_location>
#include <string_view>

namespace zorv_rt {

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace zorv_rt

#define ZORV_PANIC(msg) ::zorv_rt::panic((msg), std::source_location::current())

#define ZORV_CHECK(cond, msg)                                           \
  do {                                                                  \
    if (!(cond)) [[unlikely]]                                           \
      ::zorv_rt::panic((msg), std::source_location::current());         \
  } while (false)
