/*
 * Runs the whole-record steps over a descriptor: sizing, writing, merging and printing. Encoding
 * makes two passes with one SizeList, and the writer takes lengths in the order the sizing pass
 * stored them, so the record must not change in between. Decoding finds each field by number and
 * calls its decoder, which returns to merge_message for nested records.
 */
#include "protocol/record_info.h"

namespace livekit_protocol::wire {

RecordInfo::RecordInfo(std::string_view record_name, std::vector<FieldInfo> record_fields, BodySizeFn size,
                       BodyWriteFn write)
    : name(record_name), fields(std::move(record_fields)), size_body(size), write_body(write) {
  std::uint32_t highest = 0;
  for (const FieldInfo& f : fields)
    for (std::uint32_t n : f.numbers) highest = std::max(highest, n);
  // Fields 1, 2 and 5 give six slots, with 0, 3 and 4 left at -1. All numbers of a one-of group
  // lead to the same entry.
  by_number.assign(highest + 1, -1);
  for (std::size_t i = 0; i < fields.size(); ++i)
    for (std::uint32_t n : fields[i].numbers) by_number[n] = static_cast<std::int16_t>(i);
}

std::size_t body_size(const RecordInfo& info, const void* record, SizeList& sizes) {
  return info.size_body(record, sizes);
}

std::uint8_t* write_body(const RecordInfo& info, const void* record, std::uint8_t* out, SizeList& sizes) {
  return info.write_body(record, out, sizes);
}

std::size_t nested_size(const RecordInfo& info, const void* record, SizeList& sizes) {
  std::size_t slot = sizes.open();
  std::size_t body = body_size(info, record, sizes);
  sizes.close(slot, body);
  // An empty body can hold only singular records at their default; their slots go, since the
  // writer does not descend into an empty body.
  if (body == 0) sizes.drop_after(slot);
  return body;
}

std::uint8_t* write_nested(const RecordInfo& info, const void* record, std::uint8_t* out, SizeList& sizes) {
  // A 300-byte body gets the two-byte prefix AC 02.
  std::size_t body = sizes.take();
  out = put_varint(out, body);
  return body == 0 ? out : write_body(info, record, out, sizes);
}

// On failure, fields merged earlier stay in the record.
bool merge_body(const RecordInfo& info, void* record, Reader& r, const std::uint8_t* limit, int budget) {
  while (r.p < limit) {
    std::uint32_t number;
    WireType wt;
    if (!read_key(r, number, wt)) return false;
    int index = number < info.by_number.size() ? info.by_number[number] : -1;
    // Unknown numbers are skipped, so fields added by a newer peer do not fail the decode.
    if (index < 0) {
      if (!skip_field(wt, number, r, budget)) return false;
      continue;
    }
    const FieldInfo& f = info.fields[index];
    if (!f.decode(record, number, wt, r, budget)) {
      // Pushed as the failure unwinds, so the innermost field comes first.
      r.error.push(info.name, f.name);
      return false;
    }
  }
  return true;
}

bool merge_message(const RecordInfo& info, void* record, WireType wt, Reader& r, int budget) {
  if (wt != WireType::LengthDelimited) return r.fail_wire_type(wt, WireType::LengthDelimited);
  // A budget of 1 admits this record but refuses a record nested in it, which gets 0.
  if (budget <= 0) return r.fail(DecodeError::Kind::RecursionLimitReached);
  std::size_t len;
  if (!read_length(r, len)) return false;
  const std::uint8_t* limit = r.p + len;
  if (!merge_body(info, record, r, limit, budget - 1)) return false;
  // Fields are read against the whole buffer; one that ran past the byte count shows here.
  if (r.p != limit) return r.fail(DecodeError::Kind::DelimitedLengthExceeded);
  return true;
}

void append_text(const RecordInfo& info, const void* record, std::string& out) {
  out += info.name;
  if (info.fields.empty()) return;
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    out += first ? " { " : ", ";
    first = false;
    out += f.name;
    out += ": ";
    f.text(record, f, out);
  }
  out += " }";
}

}  // namespace livekit_protocol::wire
