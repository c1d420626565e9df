// Reading a command's arguments by key, with the framework's argument errors:
//   "command <name> missing required key <key>"
//   "invalid args `<key>` for command `<name>`: <reason>"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_desktop/invoke.h"

namespace zorv_desktop {

enum class ArgType {
  Text,
  OptionalText,
  Bool,
  OptionalBool,
  U32,
  OptionalU32,
  I32,
  U64,
  OptionalU64,
  F32,
  Object,
  TextList,
  OptionalTextList,
  Any,          // any JSON value, required
  OptionalAny,  // any JSON value, absent counts as null
};

// The value under `key` converted to `type`; null for an absent or null optional.
std::expected<Json, std::string> read_arg(const InvokeRequest& request, std::string_view key, ArgType type);

std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_arg_error(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace zorv_desktop
