#include "protocol/codec_core.h"

#include "protocol/record_info.h"

namespace livekit_protocol {
namespace wire {

namespace {

// The sizing pass's slots, kept per thread so that an encode allocates only its output once
// the thread has encoded a message of that shape. Encoding calls nothing that could encode
// again on the same thread, so one list per thread is enough.
std::vector<std::size_t>& size_storage() {
  thread_local std::vector<std::size_t> storage;
  return storage;
}

// Returns the storage of an unusually large message to the allocator.
void trim(std::vector<std::size_t>& storage) {
  constexpr std::size_t kKept = 16 * 1024;
  if (storage.capacity() > kKept) std::vector<std::size_t>().swap(storage);
}

}  // namespace

std::size_t encoded_size(const RecordInfo& info, const void* record) {
  std::vector<std::size_t>& storage = size_storage();
  SizeList sizes(storage);
  std::size_t n = body_size(info, record, sizes);
  trim(storage);
  return n;
}

Bytes encode_record(const RecordInfo& info, const void* record) {
  std::vector<std::size_t>& storage = size_storage();
  SizeList sizes(storage);
  Bytes out(body_size(info, record, sizes));
  if (!out.empty()) write_body(info, record, out.data(), sizes);
  trim(storage);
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
