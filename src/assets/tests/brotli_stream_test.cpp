/*
 * Checks the stepwise decompression against the brotli library's own encoder. Generated data is
 * packed and must come back unchanged, while damaged versions of a packed stream must give
 * nothing.
 */
#include "assets/brotli_stream.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

namespace zorv_lib::assets::detail {
namespace {

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& plain) {
  // The buffer starts at the encoder's upper bound and is cut to the size it reports.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size, out.data()));
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> noise(std::size_t size) {
  // The fixed seed gives the same data in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(random() % 7);  // compressible, yet not trivial
  return data;
}

TEST(BrotliStream, RoundTripsAcrossStepBoundaries) {
  // The sizes lie just below, on and above one output step; the largest also needs many input
  // steps when packed.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kBrotliStep - 1, kBrotliStep, kBrotliStep + 1,
                                 std::size_t{5 * kBrotliStep + 123}, std::size_t{3'000'000}}) {
    const auto plain = noise(size);
    const auto got = brotli_decompress(compress(plain));
    ASSERT_TRUE(got.has_value()) << size;
    EXPECT_EQ(*got, plain) << size;
  }
}

TEST(BrotliStream, DamagedDataYieldsNothing) {
  const auto packed = compress(noise(100'000));
  std::vector<std::uint8_t> truncated(packed.begin(), packed.begin() + packed.size() / 2);
  std::vector<std::uint8_t> trailing = packed;
  trailing.push_back(0);
  std::vector<std::uint8_t> garbage(5000, 0xff);
  // These are a stream that ends early, one with a stray byte behind it, and bytes that were never
  // compressed.
  for (const auto* data : {&truncated, &trailing, &garbage}) {
    EXPECT_FALSE(brotli_decompress(*data).has_value());
  }
  EXPECT_FALSE(brotli_decompress({}).has_value());
}

}  // namespace
}  // namespace zorv_lib::assets::detail
