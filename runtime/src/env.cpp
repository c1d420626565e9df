/*
 * Reads environment variables, either afresh on each call or through a process-wide cache guarded
 * by one mutex. The cached path keeps the first answer, even that a variable was unset, so later
 * changes go unseen until the cache is cleared.
 */
#include "zorv_rt/env.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace zorv_rt {
namespace {

struct Cache {
  std::mutex mu;
  std::map<std::string, std::optional<std::string>, std::less<>> values;
};

Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_var_once(std::string_view name) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.values.find(name);
  if (it == c.values.end()) it = c.values.emplace(std::string(name), env_var(name)).first;
  return it->second;
}

void env_cache_clear_for_testing() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.values.clear();
}

}  // namespace zorv_rt
