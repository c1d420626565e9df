#pragma once
// Rust-style debug forms ("{:?}") for texts that must match byte for byte.
//
//   fmt::format("unknown room {}", zorv_rt::dbg(name))   // unknown room "a\"b"
//   zorv_rt::debug(std::optional<int>{3})                // Some(3)
//
// Records and enums get their forms with ZORV_DEBUG_RECORD / ZORV_DEBUG_ENUM, written in
// the type's own namespace; any type can instead provide, found by ADL,
//   void debug_fmt(std::string& out, const T& value);
#include <chrono>
#include <concepts>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zorv_rt/detail/for_each.h"

namespace zorv_rt {

// Appends `s` quoted and escaped as Rust's Debug for str: \" \\ \n \r \t \0, \u{..} for
// other control and invisible characters; other characters kept as they are.
void append_debug_str(std::string& out, std::string_view s);
std::string debug_str(std::string_view s);

// Rust's Debug of floating-point numbers: 1.0, 0.1, 1e16, 1.5e-5, NaN, inf.
void append_debug_f64(std::string& out, double v);
void append_debug_f32(std::string& out, float v);

// Rust's Debug of a Duration: 1.5s, 15ms, 100µs, 0ns.
void append_debug_duration(std::string& out, std::chrono::nanoseconds d);

template <class T>
void append_debug(std::string& out, const T& v);

namespace detail {

template <class T>
concept HasDebugFmt = requires(std::string& out, const T& v) { debug_fmt(out, v); };
template <class T>
concept HasDebugName = std::is_enum_v<T> && requires(const T& v) { { debug_name(v) } -> std::convertible_to<std::string_view>; };
template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;
template <class T>
concept Range = requires(const T& v) { v.begin(); v.end(); };
template <class T>
concept MapLike = Range<T> && requires { typename T::key_type; typename T::mapped_type; };
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
concept TupleLike = requires { std::tuple_size<T>::value; } && !Range<T>;

template <class Tuple, size_t... I>
void append_tuple(std::string& out, const Tuple& t, std::index_sequence<I...>) {
  out += '(';
  ((out += (I == 0 ? "" : ", "), append_debug(out, std::get<I>(t))), ...);
  if constexpr (sizeof...(I) == 1) out += ',';
  out += ')';
}

// Writes "Name { a: 1, b: \"x\" }" field by field.
class RecordWriter {
 public:
  RecordWriter(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  RecordWriter& field(std::string_view name, const T& v) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    append_debug(out_, v);
    return *this;
  }
  ~RecordWriter() {
    if (!first_) out_ += " }";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace detail

template <class T>
void append_debug(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::HasDebugFmt<U>) {
    debug_fmt(out, v);
  } else if constexpr (detail::HasDebugName<U>) {
    out += debug_name(v);
  } else if constexpr (std::same_as<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::same_as<U, char>) {
    if (v == '\'') {
      out += "'\\''";
    } else {
      std::string quoted = debug_str(std::string_view(&v, 1));
      out += '\'';
      out.append(quoted, 1, quoted.size() - 2);
      out += '\'';
    }
  } else if constexpr (std::same_as<U, double>) {
    append_debug_f64(out, v);
  } else if constexpr (std::same_as<U, float>) {
    append_debug_f32(out, v);
  } else if constexpr (std::is_arithmetic_v<U>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (detail::StringLike<U>) {
    append_debug_str(out, std::string_view(v));
  } else if constexpr (detail::IsOptional<U>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      append_debug(out, *v);
      out += ')';
    }
  } else if constexpr (detail::IsExpected<U>::value) {
    if (v) {
      out += "Ok(";
      if constexpr (std::is_void_v<typename U::value_type>)
        out += "()";
      else
        append_debug(out, *v);
    } else {
      out += "Err(";
      append_debug(out, v.error());
    }
    out += ')';
  } else if constexpr (detail::IsDuration<U>::value) {
    append_debug_duration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::same_as<U, std::monostate>) {
    out += "()";
  } else if constexpr (detail::MapLike<U>) {
    out += '{';
    bool first = true;
    for (auto& [k, val] : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, k);
      out += ": ";
      append_debug(out, val);
    }
    out += '}';
  } else if constexpr (detail::Range<U>) {
    out += '[';
    bool first = true;
    for (auto& e : v) {
      if (!first) out += ", ";
      first = false;
      append_debug(out, e);
    }
    out += ']';
  } else if constexpr (detail::TupleLike<U>) {
    detail::append_tuple(out, v, std::make_index_sequence<std::tuple_size_v<U>>{});
  } else {
    static_assert(sizeof(U) == 0, "no debug form: add ZORV_DEBUG_RECORD/ZORV_DEBUG_ENUM or debug_fmt()");
  }
}

template <class T>
std::string debug(const T& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

// A value to format with its debug form: fmt::format("{}", dbg(x)) (or "{:?}").
template <class T>
struct DebugView {
  const T& value;
};
template <class T>
DebugView<T> dbg(const T& v) {
  return {v};
}

}  // namespace zorv_rt

template <class T>
struct fmt::formatter<zorv_rt::DebugView<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const zorv_rt::DebugView<T>& v, Ctx& ctx) const {
    std::string s = zorv_rt::debug(v.value);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

#define ZORV_DETAIL_DEBUG_FIELD(obj, f) .field(#f, obj.f)
#define ZORV_DETAIL_DEBUG_CASE(Type, e) \
  case Type::e:                         \
    return #e;

// Debug form "Type { a: .., b: .. }" (just "Type" without fields), for a record in the
// current namespace.
#define ZORV_DEBUG_RECORD(Type, ...)                                                         \
  inline void debug_fmt(std::string& out, [[maybe_unused]] const Type& value) {             \
    ::zorv_rt::detail::RecordWriter(out, #Type) ZORV_FOR_EACH(ZORV_DETAIL_DEBUG_FIELD, value, \
                                                              __VA_ARGS__);                  \
  }

// Debug names of an enum's values: the enumerators' own names, as Rust prints unit variants.
#define ZORV_DEBUG_ENUM(Type, ...)                                                \
  [[maybe_unused]] inline std::string_view debug_name(Type value) {              \
    switch (value) { ZORV_FOR_EACH(ZORV_DETAIL_DEBUG_CASE, Type, __VA_ARGS__) }   \
    return "?";                                                                   \
  }
