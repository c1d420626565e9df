#pragma once
// The descriptor tables the codec reads: one RecordInfo per record, one FieldInfo per field
// of its table, built from member pointers so that each field's reader, writer and text form
// are picked by its C++ type:
//
//   const RecordInfo& Codec::descriptor() {
//     static const RecordInfo info =
//         describe<Codec>("Codec", field<&Codec::mime, 1>("mime"), field<&Codec::fmtp_line, 2>("fmtp_line"));
//     return info;
//   }
//
// Decoding and text forms go through the table, one call per field. Sizing and writing are
// compiled per record from the same fields (their numbers are template arguments), so that a
// record's fields are sized and written inline, in ascending number, without a call each.
//
// Private to the protocol library; users go through codec.h.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#include "protocol/types.h"
#include "protocol/wire.h"

namespace livekit_protocol::wire {

enum FieldFlag : std::uint8_t {
  kRedacted = 1,     // a credential: the text form names the field, never its value
  kRedactedSdp = 2,  // SDP text: ICE passwords are hidden in the text form
};

// The byte counts of one message's length-delimited bodies that are not plain texts (nested
// records, packed lists, map entries), so that each is counted once per encode. The sizing
// pass opens a slot for a body before it counts what the body holds (pre-order); the writer
// visits the same bodies in the same order and takes the slots one by one. A record whose
// body is empty keeps its own slot only, and its writer does not descend into it.
// Distinct objects: safe. Shared objects: unsafe.
class SizeList {
 public:
  explicit SizeList(std::vector<std::size_t>& storage) : sizes_(storage) { sizes_.clear(); }
  std::size_t open() {
    sizes_.push_back(0);
    return sizes_.size() - 1;
  }
  void close(std::size_t slot, std::size_t body) { sizes_[slot] = body; }
  // Forgets the slots opened after `slot`: the empty body they are in is not descended into.
  void drop_after(std::size_t slot) { sizes_.resize(slot + 1); }
  std::size_t peek() const { return sizes_[next_]; }
  std::size_t take() { return sizes_[next_++]; }

 private:
  std::vector<std::size_t>& sizes_;
  std::size_t next_ = 0;
};

struct FieldInfo;
using DecodeFn = bool (*)(void* record, std::uint32_t number, WireType wt, Reader& r, int budget);
using TextFn = void (*)(const void* record, const FieldInfo& f, std::string& out);

struct FieldInfo {
  std::string_view name;  // as text forms and failure trails show it
  std::uint32_t number;   // a one-of group's lowest number: where it is written
  std::vector<std::uint32_t> numbers;
  std::uint8_t flags = 0;
  std::vector<std::string_view> member_names;  // one-of groups, in variant order
  std::uint64_t redacted_members = 0;          // bit i: member i is a credential
  DecodeFn decode;
  TextFn text;
};

using BodySizeFn = std::size_t (*)(const void* record, SizeList& sizes);
using BodyWriteFn = std::uint8_t* (*)(const void* record, std::uint8_t* out, SizeList& sizes);

struct RecordInfo {
  RecordInfo(std::string_view name, std::vector<FieldInfo> fields, BodySizeFn size_body, BodyWriteFn write_body);
  RecordInfo(const RecordInfo&) = delete;
  RecordInfo& operator=(const RecordInfo&) = delete;
  std::string_view name;
  std::vector<FieldInfo> fields;        // table order: the text form's order
  std::vector<std::int16_t> by_number;  // field number -> index into fields, or -1
  BodySizeFn size_body;                 // compiled from the fields (BodyCodec)
  BodyWriteFn write_body;
};

// Whole-record operations over a descriptor. A top-level body is sized once, filling
// `sizes`, and then written with the same list.
std::size_t body_size(const RecordInfo& info, const void* record, SizeList& sizes);
std::uint8_t* write_body(const RecordInfo& info, const void* record, std::uint8_t* out, SizeList& sizes);
// A nested record: its body's size (without the length prefix), with its slot opened; and
// the length prefix and body written from that slot.
std::size_t nested_size(const RecordInfo& info, const void* record, SizeList& sizes);
std::uint8_t* write_nested(const RecordInfo& info, const void* record, std::uint8_t* out, SizeList& sizes);
bool merge_body(const RecordInfo& info, void* record, Reader& r, const std::uint8_t* limit, int budget);
// One length-delimited occurrence of a nested record, merged into `record`.
bool merge_message(const RecordInfo& info, void* record, WireType wt, Reader& r, int budget);
void append_text(const RecordInfo& info, const void* record, std::string& out);

// Text pieces (Rust's debug forms).
void text_str(std::string& out, std::string_view s);
void text_sdp(std::string& out, std::string_view sdp);
void text_f32(std::string& out, float v);
void text_bytes(std::string& out, const Bytes& b);
void text_i64(std::string& out, std::int64_t v);
void text_u64(std::string& out, std::uint64_t v);
constexpr std::string_view kRedactedText = "<redacted>";

// ---- writing primitives ----

constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
inline std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}
constexpr std::size_t key_size(std::uint32_t number) { return varint_size(std::uint64_t{number} << 3); }
inline std::uint8_t* put_key(std::uint8_t* out, std::uint32_t number, WireType wt) {
  return put_varint(out, (std::uint64_t{number} << 3) | static_cast<std::uint32_t>(wt));
}

// ---- value codecs: one per C++ type of a field's value ----

template <class T>
concept IsRecord = requires { { T::descriptor() } -> std::same_as<const RecordInfo&>; };

template <class T>
concept ProtoEnum = std::is_enum_v<T> && requires(T v) { { enum_name(v) } -> std::convertible_to<std::string_view>; };

template <class V>
struct Value;

// Integers, booleans and enumerations travel as varints.
template <class V>
  requires std::integral<V> || std::is_enum_v<V>
struct Value<V> {
  static constexpr WireType wire = WireType::Varint;
  static constexpr bool packable = true;
  static std::uint64_t bits(V v) {
    if constexpr (std::is_enum_v<V>) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::underlying_type_t<V>>(v)));
    } else if constexpr (std::same_as<V, bool>) {
      return v ? 1 : 0;
    } else if constexpr (std::is_signed_v<V>) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));  // sign-extended
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  static bool is_default(V v) { return v == V{}; }
  static std::size_t size(V v, SizeList&) { return varint_size(bits(v)); }
  static std::uint8_t* write(V v, std::uint8_t* out, SizeList&) { return put_varint(out, bits(v)); }
  static bool read_varint_value(V& v, Reader& r) {
    std::uint64_t raw;
    if (!read_varint(r, raw)) return false;
    if constexpr (std::same_as<V, bool>) {
      v = raw != 0;
    } else if constexpr (std::is_enum_v<V>) {
      v = static_cast<V>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
    } else {
      v = static_cast<V>(raw);  // 32-bit fields keep the low 32 bits
    }
    return true;
  }
  static bool read(V& v, WireType wt, Reader& r, int) {
    if (wt != WireType::Varint) return r.fail_wire_type(wt, WireType::Varint);
    return read_varint_value(v, r);
  }
  static void text(const V& v, std::uint8_t, std::string& out) {
    if constexpr (std::same_as<V, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_enum_v<V>) {
      std::string_view name;
      if constexpr (ProtoEnum<V>) name = enum_name(v);
      if (!name.empty())
        out += name;
      else
        text_i64(out, static_cast<std::underlying_type_t<V>>(v));
    } else if constexpr (std::is_signed_v<V>) {
      text_i64(out, v);
    } else {
      text_u64(out, v);
    }
  }
};

template <>
struct Value<float> {
  static constexpr WireType wire = WireType::ThirtyTwoBit;
  static constexpr bool packable = false;
  static bool is_default(float v) { return v == 0.0f; }  // also -0.0; a NaN is written
  static std::size_t size(float, SizeList&) { return 4; }
  static std::uint8_t* write(float v, std::uint8_t* out, SizeList&) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(bits >> (8 * i));
    return out;
  }
  static bool read(float& v, WireType wt, Reader& r, int) { return decode_float_field(wt, v, r); }
  static void text(float v, std::uint8_t, std::string& out) { text_f32(out, v); }
};

template <>
struct Value<std::string> {
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static bool is_default(const std::string& v) { return v.empty(); }
  static std::size_t size(const std::string& v, SizeList&) { return varint_size(v.size()) + v.size(); }
  static std::uint8_t* write(const std::string& v, std::uint8_t* out, SizeList&) {
    out = put_varint(out, v.size());
    if (!v.empty()) std::memcpy(out, v.data(), v.size());
    return out + v.size();
  }
  static bool read(std::string& v, WireType wt, Reader& r, int) {
    if (wt != WireType::LengthDelimited) return r.fail_wire_type(wt, WireType::LengthDelimited);
    std::size_t len;
    if (!read_length(r, len)) return false;
    if (!is_utf8(r.p, len)) {
      v.clear();
      return r.fail(DecodeError::Kind::InvalidString);
    }
    v.assign(reinterpret_cast<const char*>(r.p), len);
    r.p += len;
    return true;
  }
  static void text(const std::string& v, std::uint8_t flags, std::string& out) {
    if (flags & kRedacted)
      out += kRedactedText;
    else if (flags & kRedactedSdp)
      text_sdp(out, v);
    else
      text_str(out, v);
  }
};

template <>
struct Value<Bytes> {
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static bool is_default(const Bytes& v) { return v.empty(); }
  static std::size_t size(const Bytes& v, SizeList&) { return varint_size(v.size()) + v.size(); }
  static std::uint8_t* write(const Bytes& v, std::uint8_t* out, SizeList&) {
    out = put_varint(out, v.size());
    if (!v.empty()) std::memcpy(out, v.data(), v.size());
    return out + v.size();
  }
  static bool read(Bytes& v, WireType wt, Reader& r, int) {
    if (wt != WireType::LengthDelimited) return r.fail_wire_type(wt, WireType::LengthDelimited);
    std::size_t len;
    if (!read_length(r, len)) return false;
    v.assign(r.p, r.p + len);
    r.p += len;
    return true;
  }
  static void text(const Bytes& v, std::uint8_t flags, std::string& out) {
    if (flags & kRedacted)
      out += kRedactedText;
    else
      text_bytes(out, v);
  }
};

template <IsRecord V>
struct Value<V> {
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static std::size_t size(const V& v, SizeList& sizes) {
    std::size_t body = nested_size(V::descriptor(), &v, sizes);
    return varint_size(body) + body;
  }
  static std::uint8_t* write(const V& v, std::uint8_t* out, SizeList& sizes) {
    return write_nested(V::descriptor(), &v, out, sizes);
  }
  static bool read(V& v, WireType wt, Reader& r, int budget) { return merge_message(V::descriptor(), &v, wt, r, budget); }
  static void text(const V& v, std::uint8_t, std::string& out) { append_text(V::descriptor(), &v, out); }
};

// ---- field codecs: how a field of a given shape is written, read and shown ----

// A singular field: left out at its default. A record is at its default when its body is
// empty, which the sizing pass finds without building a default record to compare with.
template <class V>
struct SingularCodec {
  static bool merge(V& v, std::uint32_t, WireType wt, Reader& r, int budget) { return Value<V>::read(v, wt, r, budget); }
  static std::size_t size(const V& v, std::uint32_t number, SizeList& sizes) {
    if constexpr (IsRecord<V>) {
      std::size_t body = nested_size(V::descriptor(), &v, sizes);
      return body == 0 ? 0 : key_size(number) + varint_size(body) + body;
    } else {
      return Value<V>::is_default(v) ? 0 : key_size(number) + Value<V>::size(v, sizes);
    }
  }
  static std::uint8_t* write(const V& v, std::uint32_t number, std::uint8_t* out, SizeList& sizes) {
    if constexpr (IsRecord<V>) {
      if (sizes.peek() == 0) {
        sizes.take();
        return out;
      }
    } else {
      if (Value<V>::is_default(v)) return out;
    }
    return Value<V>::write(v, put_key(out, number, Value<V>::wire), sizes);
  }
  static void text(const V& v, const FieldInfo& f, std::string& out) { Value<V>::text(v, f.flags, out); }
};

template <class V>
struct FieldCodec : SingularCodec<V> {};

// A byte string is one value, not a list of bytes.
template <>
struct FieldCodec<Bytes> : SingularCodec<Bytes> {};

// An optional scalar or a nested record: written whenever present; the first occurrence
// creates it, later ones merge into it.
template <class V>
struct FieldCodec<std::optional<V>> {
  static bool merge(std::optional<V>& v, std::uint32_t, WireType wt, Reader& r, int budget) {
    if (!v) v.emplace();
    return Value<V>::read(*v, wt, r, budget);
  }
  static std::size_t size(const std::optional<V>& v, std::uint32_t number, SizeList& sizes) {
    return v ? key_size(number) + Value<V>::size(*v, sizes) : 0;
  }
  static std::uint8_t* write(const std::optional<V>& v, std::uint32_t number, std::uint8_t* out, SizeList& sizes) {
    if (!v) return out;
    return Value<V>::write(*v, put_key(out, number, Value<V>::wire), sizes);
  }
  static void text(const std::optional<V>& v, const FieldInfo& f, std::string& out) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Value<V>::text(*v, f.flags, out);
    out += ')';
  }
};

// A repeated field: integers and enumerations packed, everything else one field per element.
template <class V>
struct FieldCodec<std::vector<V>> {
  static bool merge(std::vector<V>& list, std::uint32_t, WireType wt, Reader& r, int budget) {
    if constexpr (Value<V>::packable) {
      if (wt == WireType::LengthDelimited) {
        std::size_t len;
        if (!read_length(r, len)) return false;
        const std::uint8_t* limit = r.p + len;
        while (r.p < limit) {
          V v{};
          if (!Value<V>::read_varint_value(v, r)) return false;
          list.push_back(v);
        }
        if (r.p != limit) return r.fail(DecodeError::Kind::DelimitedLengthExceeded);
        return true;
      }
      if (wt != WireType::Varint) return r.fail_wire_type(wt, WireType::Varint);
      V v{};
      if (!Value<V>::read_varint_value(v, r)) return false;
      list.push_back(v);
      return true;
    } else {
      list.emplace_back();
      if (!Value<V>::read(list.back(), wt, r, budget)) {
        list.pop_back();  // a failed element is discarded; earlier ones stay
        return false;
      }
      return true;
    }
  }
  static std::size_t size(const std::vector<V>& list, std::uint32_t number, SizeList& sizes) {
    if (list.empty()) return 0;
    if constexpr (Value<V>::packable) {
      std::size_t slot = sizes.open();
      std::size_t body = 0;
      for (const V& v : list) body += Value<V>::size(v, sizes);
      sizes.close(slot, body);
      return key_size(number) + varint_size(body) + body;
    } else {
      std::size_t n = key_size(number) * list.size();
      for (const V& v : list) n += Value<V>::size(v, sizes);
      return n;
    }
  }
  static std::uint8_t* write(const std::vector<V>& list, std::uint32_t number, std::uint8_t* out, SizeList& sizes) {
    if (list.empty()) return out;
    if constexpr (Value<V>::packable) {
      out = put_key(out, number, WireType::LengthDelimited);
      out = put_varint(out, sizes.take());
      for (const V& v : list) out = Value<V>::write(v, out, sizes);
    } else {
      for (const V& v : list) out = Value<V>::write(v, put_key(out, number, Value<V>::wire), sizes);
    }
    return out;
  }
  static void text(const std::vector<V>& list, const FieldInfo& f, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      Value<V>::text(list[i], f.flags, out);
    }
    out += ']';
  }
};

// A map: one entry record per pair, key as field 1 and value as field 2; the later entry
// with a key wins.
template <class K, class V>
struct FieldCodec<std::map<K, V>> {
  static bool merge(std::map<K, V>& map, std::uint32_t, WireType wt, Reader& r, int budget) {
    if (wt != WireType::LengthDelimited) return r.fail_wire_type(wt, WireType::LengthDelimited);
    if (budget <= 0) return r.fail(DecodeError::Kind::RecursionLimitReached);
    std::size_t len;
    if (!read_length(r, len)) return false;
    const std::uint8_t* limit = r.p + len;
    K key{};
    V value{};
    while (r.p < limit) {
      std::uint32_t number;
      WireType inner;
      if (!read_key(r, number, inner)) return false;
      bool ok = number == 1   ? Value<K>::read(key, inner, r, budget - 1)
                : number == 2 ? Value<V>::read(value, inner, r, budget - 1)
                              : skip_field(inner, number, r, budget - 1);
      if (!ok) return false;
    }
    if (r.p != limit) return r.fail(DecodeError::Kind::DelimitedLengthExceeded);
    map.insert_or_assign(std::move(key), std::move(value));
    return true;
  }
  // Texts are left out when empty; a record value is a present record, always written.
  static bool leave_out_value(const V& v) {
    if constexpr (IsRecord<V>)
      return false;
    else
      return Value<V>::is_default(v);
  }
  static std::size_t size(const std::map<K, V>& map, std::uint32_t number, SizeList& sizes) {
    std::size_t n = 0;
    for (const auto& [k, v] : map) {
      std::size_t slot = sizes.open();
      std::size_t e = (Value<K>::is_default(k) ? 0 : 1 + Value<K>::size(k, sizes)) +
                      (leave_out_value(v) ? 0 : 1 + Value<V>::size(v, sizes));
      sizes.close(slot, e);
      n += key_size(number) + varint_size(e) + e;
    }
    return n;
  }
  static std::uint8_t* write(const std::map<K, V>& map, std::uint32_t number, std::uint8_t* out, SizeList& sizes) {
    for (const auto& [k, v] : map) {
      out = put_key(out, number, WireType::LengthDelimited);
      out = put_varint(out, sizes.take());
      if (!Value<K>::is_default(k)) out = Value<K>::write(k, put_key(out, 1, Value<K>::wire), sizes);
      if (!leave_out_value(v)) out = Value<V>::write(v, put_key(out, 2, Value<V>::wire), sizes);
    }
    return out;
  }
  static void text(const std::map<K, V>& map, const FieldInfo& f, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : map) {
      if (!first) out += ", ";
      first = false;
      Value<K>::text(k, 0, out);
      out += ": ";
      Value<V>::text(v, f.flags, out);
    }
    out += '}';
  }
};

// A one-of group: the member held is always written, whatever its value. An occurrence of
// the member held merges into it; another member is decoded fresh and replaces the one held
// only when it decodes.
template <std::uint32_t... N, class... T>
struct FieldCodec<std::optional<std::variant<Member<N, T>...>>> {
  using Group = std::variant<Member<N, T>...>;
  using Field = std::optional<Group>;

  template <std::size_t I>
  static bool merge_member(Field& v, WireType wt, Reader& r, int budget) {
    using M = std::variant_alternative_t<I, Group>;
    using P = typename M::value_type;
    if (v && v->index() == I) return Value<P>::read(std::get<I>(*v).value, wt, r, budget);
    P fresh{};
    if (!Value<P>::read(fresh, wt, r, budget)) return false;
    v.emplace(std::in_place_index<I>, M{std::move(fresh)});
    return true;
  }
  template <std::size_t... I>
  static bool dispatch(Field& v, std::uint32_t number, WireType wt, Reader& r, int budget, std::index_sequence<I...>) {
    bool ok = false;
    (void)((std::variant_alternative_t<I, Group>::number == number ? (ok = merge_member<I>(v, wt, r, budget), true) : false) ||
     ...);
    return ok;
  }
  static bool merge(Field& v, std::uint32_t number, WireType wt, Reader& r, int budget) {
    return dispatch(v, number, wt, r, budget, std::index_sequence_for<T...>{});
  }
  static constexpr std::uint32_t lowest = std::min({N...});
  static std::size_t size(const Field& v, std::uint32_t, SizeList& sizes) {
    if (!v) return 0;
    return std::visit(
        [&sizes](const auto& m) {
          using M = std::remove_cvref_t<decltype(m)>;
          return key_size(M::number) + Value<typename M::value_type>::size(m.value, sizes);
        },
        *v);
  }
  static std::uint8_t* write(const Field& v, std::uint32_t, std::uint8_t* out, SizeList& sizes) {
    if (!v) return out;
    return std::visit(
        [out, &sizes](const auto& m) {
          using M = std::remove_cvref_t<decltype(m)>;
          using P = typename M::value_type;
          return Value<P>::write(m.value, put_key(out, M::number, Value<P>::wire), sizes);
        },
        *v);
  }
  static void text_group(const Group& g, const FieldInfo& f, std::string& out) {
    out += f.member_names[g.index()];
    out += '(';
    if (f.redacted_members & (std::uint64_t{1} << g.index()))
      out += kRedactedText;
    else
      std::visit([&](const auto& m) { Value<typename std::remove_cvref_t<decltype(m)>::value_type>::text(m.value, f.flags, out); }, g);
    out += ')';
  }
  static void text(const Field& v, const FieldInfo& f, std::string& out) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    text_group(*v, f, out);
    out += ')';
  }
  static std::vector<std::uint32_t> numbers() { return {N...}; }
};

template <auto M>
struct FieldOps;

template <class R, class V, V R::*M>
struct FieldOps<M> {
  using Record = R;
  using C = FieldCodec<V>;
  static bool decode(void* rec, std::uint32_t number, WireType wt, Reader& r, int budget) {
    return C::merge(static_cast<R*>(rec)->*M, number, wt, r, budget);
  }
  static void text(const void* rec, const FieldInfo& f, std::string& out) {
    C::text(static_cast<const R*>(rec)->*M, f, out);
  }
};

// A field of a record's table: its table entry, and its number as a constant for the
// record's compiled sizing and writing.
template <auto M, std::uint32_t N>
struct DescribedField {
  using Ops = FieldOps<M>;
  using Record = typename Ops::Record;
  static constexpr std::uint32_t number = N;
  static std::size_t size(const Record& r, SizeList& sizes) { return Ops::C::size(r.*M, N, sizes); }
  static std::uint8_t* write(const Record& r, std::uint8_t* out, SizeList& sizes) {
    return Ops::C::write(r.*M, N, out, sizes);
  }
  FieldInfo info;
};

// A field of the record's table.
template <auto M, std::uint32_t N>
DescribedField<M, N> field(std::string_view name, std::uint8_t flags = 0) {
  using Ops = FieldOps<M>;
  return {FieldInfo{name, N, {N}, flags, {}, 0, &Ops::decode, &Ops::text}};
}

// A one-of group, with its members' names as the text form shows them, in variant order.
template <auto M>
DescribedField<M, FieldOps<M>::C::lowest> oneof(std::string_view name, std::vector<std::string_view> member_names,
                                                 std::uint64_t redacted_members = 0) {
  using Ops = FieldOps<M>;
  return {FieldInfo{name, Ops::C::lowest, Ops::C::numbers(), 0, std::move(member_names), redacted_members,
                    &Ops::decode, &Ops::text}};
}

// Sizing and writing of one record's body: its fields in ascending number (a one-of group at
// its lowest, table order among equals), in the same order in both, as the size list needs.
template <class R, class... F>
struct BodyCodec {
  static_assert((std::same_as<typename F::Record, R> && ...), "a field of another record");
  static constexpr std::array<std::size_t, sizeof...(F)> order = [] {
    std::array<std::uint32_t, sizeof...(F)> numbers{F::number...};
    std::array<std::size_t, sizeof...(F)> idx{};
    for (std::size_t i = 0; i < idx.size(); ++i) {
      std::size_t j = i;
      for (; j > 0 && numbers[idx[j - 1]] > numbers[i]; --j) idx[j] = idx[j - 1];
      idx[j] = i;
    }
    return idx;
  }();
  using Fields = std::tuple<F...>;

  template <std::size_t... I>
  static std::size_t size_in_order(const R& r, SizeList& sizes, std::index_sequence<I...>) {
    std::size_t n = 0;
    ((n += std::tuple_element_t<order[I], Fields>::size(r, sizes)), ...);
    return n;
  }
  template <std::size_t... I>
  static std::uint8_t* write_in_order(const R& r, std::uint8_t* out, SizeList& sizes, std::index_sequence<I...>) {
    ((out = std::tuple_element_t<order[I], Fields>::write(r, out, sizes)), ...);
    return out;
  }
  static std::size_t size(const void* record, SizeList& sizes) {
    return size_in_order(*static_cast<const R*>(record), sizes, std::index_sequence_for<F...>{});
  }
  static std::uint8_t* write(const void* record, std::uint8_t* out, SizeList& sizes) {
    return write_in_order(*static_cast<const R*>(record), out, sizes, std::index_sequence_for<F...>{});
  }
};

// A record's descriptor, from its text name and its fields in table order.
template <class R, class... F>
RecordInfo describe(std::string_view name, F... fields) {
  return RecordInfo(name, {std::move(fields.info)...}, &BodyCodec<R, F...>::size, &BodyCodec<R, F...>::write);
}

// The name of an enumeration's value, from a table indexed by value ("" for a gap); ""
// for an unnamed value, which text forms then show as the number.
template <class E, std::size_t N>
std::string_view name_from(E v, const std::string_view (&names)[N]) {
  auto i = static_cast<std::int64_t>(static_cast<std::underlying_type_t<E>>(v));
  return i >= 0 && i < static_cast<std::int64_t>(N) ? names[i] : std::string_view{};
}

}  // namespace livekit_protocol::wire
