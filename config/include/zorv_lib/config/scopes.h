#pragma once
// Scope checks of granted commands that read scopes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zorv_lib/config/permissions.h"

namespace zorv_lib::config {

// The opener's `open_url` rule against its scopes (command scope first, then plugin scope):
// refused when a denied entry matches or no allowed entry does, with
// "Not allowed to open url <url>[ with <app>]".
std::expected<void, std::string> check_open_url(const CommandScope& command_scope, const CommandScope& plugin_scope,
                                                std::string_view url, std::optional<std::string_view> with_app);

// The opener's wildcard rule: "*" any run (slash included), "?" one character, "[…]"/"[!…]"
// a class; "/" and "\" are the same character; case-sensitive; whole text.
bool opener_pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace zorv_lib::config
