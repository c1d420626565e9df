/*
 * Runs the brotli decoder over the input in fixed steps, collecting each step's output, until the
 * stream ends or proves unusable.
 */
#include "assets/brotli_stream.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace zorv_lib::assets::detail {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  // The smart pointer destroys the decoder on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> plain;
  std::array<std::uint8_t, kBrotliStep> step{};
  std::size_t offset = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = nullptr;
  for (;;) {
    // Input is refilled only once the decoder has used up the last piece: 5000 bytes go in as 4096
    // and then 904.
    if (available_in == 0 && offset < compressed.size()) {
      next_in = compressed.data() + offset;
      available_in = std::min(kBrotliStep, compressed.size() - offset);
      offset += available_in;
    }
    std::size_t available_out = step.size();
    std::uint8_t* next_out = step.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder has moved next_out past what it wrote. This comes before the switch because the
    // call that reports success can also deliver the last bytes.
    plain.insert(plain.end(), step.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Stray bytes after the stream mean the entry is not what was stored.
        if (available_in != 0 || offset != compressed.size()) return std::nullopt;
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Empty input also ends here, on the first pass.
        if (offset == compressed.size() && available_in == 0) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace zorv_lib::assets::detail
