/*
 * Compresses a whole buffer in one zlib call and decompresses a stream piece by piece. The
 * inflater keeps zlib's state between calls to feed, so pieces must arrive in stream order, and
 * output is bounded while it is being produced.
 */
#include "data_stream/deflate_raw.h"

#include <zlib.h>

namespace livekit::data_stream {

namespace {
// Negative window bits select raw DEFLATE in zlib.
constexpr int kRawWindowBits = -15;
constexpr int kLevel = 6;
}  // namespace

std::optional<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> input) {
  z_stream zs{};
  if (deflateInit2(&zs, kLevel, Z_DEFLATED, kRawWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives the worst-case size, so a single Z_FINISH call has room to complete and any
  // result but Z_STREAM_END is a failure.
  std::vector<std::uint8_t> out(deflateBound(&zs, static_cast<uLong>(input.size())));
  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

// zlib's inflate state points back at its z_stream, so the struct stays at one heap address. `ok`
// guards both feed and inflateEnd against a failed init.
struct RawInflater::State {
  z_stream zs{};
  bool ok = false;
};

RawInflater::RawInflater() : st_(std::make_unique<State>()) {
  st_->ok = inflateInit2(&st_->zs, kRawWindowBits) == Z_OK;
}

RawInflater::~RawInflater() {
  if (st_->ok) inflateEnd(&st_->zs);
}

RawInflater::Result RawInflater::feed(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out, std::size_t out_limit) {
  if (!st_->ok) return Result::Corrupt;
  if (finished_) return input.empty() ? Result::Ok : Result::Corrupt;
  auto& zs = st_->zs;
  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  std::uint8_t buf[16384];
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof buf - zs.avail_out;
    // Tested before appending, so `out` never grows past the limit. Bytes already in `out` count:
    // with 90 there and a limit of 100, 11 more are refused.
    if (out.size() + produced > out_limit) return Result::TooLarge;
    out.insert(out.end(), buf, buf + produced);
    if (rc == Z_STREAM_END) {
      finished_ = true;
      // Input left over after the final block is an error, although the output before it has
      // already been appended.
      return zs.avail_in == 0 ? Result::Ok : Result::Corrupt;
    }
    if (rc == Z_BUF_ERROR) return Result::Ok;  // needs more input
    if (rc != Z_OK) return Result::Corrupt;
    // Spare room in `buf` means zlib has nothing more to give. A full `buf` may hide pending
    // output, so the loop runs again even with no input left.
    if (zs.avail_in == 0 && zs.avail_out != 0) return Result::Ok;
  }
}

}  // namespace livekit::data_stream
