#include "protocol/codec_core.h"

#include "protocol/record_info.h"

namespace livekit_protocol {
namespace wire {

std::size_t encoded_size(const RecordInfo& info, const void* record) { return body_size(info, record); }

Bytes encode_record(const RecordInfo& info, const void* record) {
  Bytes out(body_size(info, record));
  if (!out.empty()) write_body(info, record, out.data());
  return out;
}

bool decode_record(const RecordInfo& info, void* record, std::span<const std::uint8_t> bytes, DecodeError& error) {
  Reader r{bytes.data(), bytes.data() + bytes.size(), {}};
  if (merge_body(info, record, r, r.end, 100)) return true;
  error = std::move(r.error);
  return false;
}

std::string record_text(const RecordInfo& info, const void* record) {
  std::string out;
  append_text(info, record, out);
  return out;
}

void append_record_text(std::string& out, const RecordInfo& info, const void* record) { append_text(info, record, out); }

}  // namespace wire

void debug_fmt(std::string& out, const SignalResponse::Message& message) { out += to_text(message); }

}  // namespace livekit_protocol
