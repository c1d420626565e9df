#pragma once
// Shorthand for the descriptor tables of the record .cpp files.
#include "protocol/record_info.h"

// Defines Type::descriptor() with the given text name and fields (in table order).
#define ZORV_DESCRIBE(Type, Name, ...)                                            \
  const ::livekit_protocol::wire::RecordInfo& Type::descriptor() {                \
    using R = Type;                                                               \
    static const ::livekit_protocol::wire::RecordInfo info =                      \
        ::livekit_protocol::wire::describe<R>(Name __VA_OPT__(, ) __VA_ARGS__);   \
    return info;                                                                  \
  }

// A field under its own name; FN under another (the text name of `type` is "r#type").
#define F(member, number, ...) ::livekit_protocol::wire::field<&R::member, number>(#member __VA_OPT__(, ) __VA_ARGS__)
#define FN(member, number, name, ...) ::livekit_protocol::wire::field<&R::member, number>(name __VA_OPT__(, ) __VA_ARGS__)
// A one-of group with its members' text names.
#define ONEOF(member, ...) ::livekit_protocol::wire::oneof<&R::member>(#member, __VA_ARGS__)

// Defines enum_name() for an enumeration from its names indexed by value ("" for gaps).
#define ZORV_ENUM_NAMES(Type, ...)                                    \
  std::string_view enum_name(Type v) {                                \
    static constexpr std::string_view kNames[] = {__VA_ARGS__};       \
    return ::livekit_protocol::wire::name_from(v, kNames);            \
  }
