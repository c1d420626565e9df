#pragma once
// Building blocks of the protocol records: byte strings, one-of members and the line every
// record declares. A record is a plain value: its fields in declaration order and nothing else.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace livekit_protocol {

using Bytes = std::vector<std::uint8_t>;

namespace wire {
struct RecordInfo;
}

// One member of a one-of group: its field number and its value. Members of one group are
// distinct types even when they carry the same payload type (an offer and an answer are
// both session descriptions), so a group is a std::variant of members:
//   std::optional<std::variant<Member<1, A>, Member<2, A>>>   (nullopt = no member held)
template <std::uint32_t N, class T>
struct Member {
  static constexpr std::uint32_t number = N;
  using value_type = T;
  T value{};
  bool operator==(const Member&) const = default;
};

}  // namespace livekit_protocol

// Declares a record's descriptor (the table the codec reads; defined next to the record's
// enumerations in its .cpp) and its value equality.
#define ZORV_PROTO_RECORD(Type)                                \
  static const ::livekit_protocol::wire::RecordInfo& descriptor(); \
  bool operator==(const Type&) const = default
