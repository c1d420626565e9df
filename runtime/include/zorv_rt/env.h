#pragma once
// ZORV_* switches from the environment. Use env_var() where a switch is read each time,
// env_var_once() where it is read once per process (the first answer sticks).
#include <optional>
#include <string>
#include <string_view>

namespace zorv_rt {

// The variable's value now; nullopt when unset. An empty value is present.
std::optional<std::string> env_var(std::string_view name);

// The value at the first call for this name in this process; later calls answer the same.
std::optional<std::string> env_var_once(std::string_view name);

// Whether the variable is present at all (any value, the empty one included), read once.
inline bool env_present_once(std::string_view name) { return env_var_once(name).has_value(); }

// Whether the variable, read once, is exactly `value`.
inline bool env_equals_once(std::string_view name, std::string_view value) {
  auto v = env_var_once(name);
  return v && *v == value;
}

// Forgets every cached answer, so tests can exercise env_var_once() with several values.
void env_cache_clear_for_testing();

}  // namespace zorv_rt
