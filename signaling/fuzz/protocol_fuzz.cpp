// libFuzzer target: decoding of signal responses, data packets and encrypted payloads.
// The first byte picks the record; what decodes must show a text form and re-encode to
// bytes that decode to the same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "protocol/codec_core.h"

namespace {

using namespace livekit_protocol;

template <class T>
void exercise(std::span<const std::uint8_t> input) {
  T record{};
  DecodeError error;
  if (!wire::decode_record(T::descriptor(), &record, input, error)) {
    // Failures must render in both forms.
    if (error.message().empty() || error.log_form().empty()) std::abort();
    return;
  }
  std::string text = to_text(record);
  Bytes once = encode(record);
  if (once.size() != encoded_size(record)) std::abort();
  T again{};
  if (!wire::decode_record(T::descriptor(), &again, once, error)) {
    std::fprintf(stderr, "re-encoded bytes do not decode: %s\n", error.message().c_str());
    std::abort();
  }
  if (encode(again) != once) {
    std::fprintf(stderr, "round trip changed the bytes\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: exercise<SignalResponse>(input); break;
    case 1: exercise<DataPacket>(input); break;
    default: exercise<EncryptedPacketPayload>(input); break;
  }
  return 0;
}
