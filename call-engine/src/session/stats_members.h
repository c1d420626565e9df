#pragma once
// Reading members of one WebRTC statistics record by their standard names. A member the record
// lacks, or one of another JSON type, reads as 0, false, an empty text or an empty map, so a
// report from an older or newer library reads the same way.
//
// Threads: pure; any thread. Cancellation: nothing awaits. Errors: none, as said above.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv_call::stats {

inline double number(const nlohmann::json& members, const char* name) {
  auto it = members.find(name);
  return it != members.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A counter: the library's u32/u64 values; a negative or non-finite value reads as 0.
inline uint64_t count(const nlohmann::json& members, const char* name) {
  auto it = members.find(name);
  if (it == members.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
  const double v = it->get<double>();
  if (!(v > 0)) return 0;
  return v >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

// A signed counter such as packetsLost.
inline int64_t signed_count(const nlohmann::json& members, const char* name) {
  auto it = members.find(name);
  if (it == members.end() || !it->is_number()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  const double v = it->get<double>();
  if (!std::isfinite(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

inline bool flag(const nlohmann::json& members, const char* name) {
  auto it = members.find(name);
  return it != members.end() && it->is_boolean() && it->get<bool>();
}

inline std::string text(const nlohmann::json& members, const char* name) {
  auto it = members.find(name);
  return it != members.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A map of texts to seconds (qualityLimitationDurations); members that are no numbers are left out.
inline std::map<std::string, double> seconds_map(const nlohmann::json& members, const char* name) {
  std::map<std::string, double> out;
  auto it = members.find(name);
  if (it == members.end() || !it->is_object()) return out;
  for (const auto& [key, value] : it->items())
    if (value.is_number()) out[key] = value.get<double>();
  return out;
}

// Rounded (halves away from zero) and clamped to 0 .. 4,294,967,295; not a number gives 0.
inline uint32_t rounded_u32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0));
}

}  // namespace zorv_call::stats
