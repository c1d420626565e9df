/*
 * Reads one argument of a page's command call as a requested type, giving either a JSON value or
 * an error text for the page. read_arg finds the key and settles missing and null values; convert
 * checks the rest, and its reason is wrapped with the command and the key. Strings are never
 * parsed into numbers or booleans.
 */
#include "zorv_desktop/args.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace zorv_desktop {
namespace {

std::string_view kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a floating point number";
    // Signed and unsigned integers both end up here, so messages do not tell them apart.
    default: return "an integer";
  }
}

std::string found(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

// The range is checked before the cast, so a value is refused rather than wrapped. For u32,
// 4294967296 exceeds the maximum 4294967295 and fails in the first branch; -1 fails in the second.
// A float such as 1.0 is refused even though it is whole.
template <class T>
std::expected<Json, std::string> integer(const Json& v, std::string_view expected) {
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // signed 64-bit maximum would be misread there.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    return Json(static_cast<T>(u));
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The maximum is compared as unsigned so that it also holds for u64. The i > 0 test keeps
    // negatives out of that comparison: -5 would turn into a huge number and be refused for i32.
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
    return Json(static_cast<T>(i));
  }
  return std::unexpected(found(v, expected));
}

// Optional types are checked like their required forms, since read_arg has already dealt with
// missing and null.
std::expected<Json, std::string> convert(const Json& v, ArgType type) {
  switch (type) {
    case ArgType::Text:
    case ArgType::OptionalText:
      if (v.is_string()) return v;
      return std::unexpected(found(v, "a string"));
    case ArgType::Bool:
    case ArgType::OptionalBool:
      if (v.is_boolean()) return v;
      return std::unexpected(found(v, "a boolean"));
    case ArgType::U32:
    case ArgType::OptionalU32: return integer<std::uint32_t>(v, "u32");
    case ArgType::I32: return integer<std::int32_t>(v, "i32");
    case ArgType::U64:
    case ArgType::OptionalU64: return integer<std::uint64_t>(v, "u64");
    case ArgType::F32:
      // Integers are accepted too. The value is rounded to single precision: 0.1 comes back as
      // about 0.1000000015.
      if (v.is_number()) return Json(static_cast<float>(v.get<double>()));
      return std::unexpected(found(v, "f32"));
    case ArgType::Object:
      if (v.is_object()) return v;
      return std::unexpected(found(v, "an object"));
    case ArgType::TextList:
    case ArgType::OptionalTextList:
      if (!v.is_array()) return std::unexpected(found(v, "a list of strings"));
      // The error names the kind of the offending item, not of the list: ["a", 1] gives "invalid
      // type: an integer, expected a string".
      for (const auto& item : v)
        if (!item.is_string()) return std::unexpected(found(item, "a string"));
      return v;
    case ArgType::Any:
    case ArgType::OptionalAny: return v;
  }
  return v;
}

// Any is left out on purpose: it accepts null, but its key must be present.
bool optional(ArgType type) {
  switch (type) {
    case ArgType::OptionalText:
    case ArgType::OptionalBool:
    case ArgType::OptionalU32:
    case ArgType::OptionalU64:
    case ArgType::OptionalTextList:
    case ArgType::OptionalAny: return true;
    default: return false;
  }
}

}  // namespace

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Arguments that are not an object count as having no keys at all.
std::expected<Json, std::string> read_arg(const InvokeRequest& request, std::string_view key, ArgType type) {
  const Json* value = nullptr;
  if (request.args.is_object()) {
    auto it = request.args.find(key);
    if (it != request.args.end()) value = &*it;
  }
  // Missing or null gives null for an optional type. For the others a missing key is an error, and
  // an explicit null passes only for Any; a null for Text goes on to convert and fails there as
  // "invalid type: null, expected a string".
  if (!value || (value->is_null() && (optional(type) || type == ArgType::Any))) {
    if (optional(type)) return Json();
    if (!value) return std::unexpected(missing_key_error(request.command, key));
    if (type == ArgType::Any) return Json();
  }
  auto converted = convert(*value, type);
  if (!converted) return std::unexpected(invalid_arg_error(request.command, key, converted.error()));
  return converted;
}

}  // namespace zorv_desktop
