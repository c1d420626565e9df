#pragma once
// Raw DEFLATE (no zlib or gzip framing, no checksum), as data streams carry it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace livekit::data_stream {

// The whole input compressed at level 6; nullopt when zlib fails.
std::optional<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> input);

// Decompresses a raw DEFLATE stream fed in pieces.
class RawInflater {
 public:
  RawInflater();
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  enum class Result { Ok, Corrupt, TooLarge };
  // Appends the output of `input` to `out`. TooLarge when the output would pass `out_limit`
  // bytes in total: a small input must not expand without bound.
  Result feed(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out, std::size_t out_limit);
  // True once the compressed stream's final block has been read.
  bool finished() const { return finished_; }

 private:
  struct State;
  std::unique_ptr<State> st_;
  bool finished_ = false;
};

}  // namespace livekit::data_stream
