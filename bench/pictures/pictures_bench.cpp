// A 1280 x 720 picture as a JPEG still at 320 x 180 and at full size (and as a raw still), and a
// 1920 x 1080 received NV12 picture converted to I420 and turned upright by 90 degrees; beside
// them the bare libyuv calls of the same pixel work, on the same buffers in the same run.
#include <benchmark/benchmark.h>

#include <api/video/i420_buffer.h>
#include <api/video/nv12_buffer.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <vector>

#include "pictures/picture_conversion.h"
#include "pictures/still_picture.h"

namespace {

using namespace zorv_call;

// Builds a repeatable test picture. Luma climbs by 3 per column and 5 per row and wraps at 256: x
// = 100, y = 10 gives 350, stored as 94. Rows are addressed through the strides because a buffer's
// rows may be wider than the picture.
rtc::scoped_refptr<webrtc::I420Buffer> pattern_i420(int w, int h) {
  auto b = webrtc::I420Buffer::Create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->MutableDataY()[y * b->StrideY() + x] = uint8_t((x * 3 + y * 5) & 0xff);
  // The chroma planes have half the size rounded up, so a width of 5 still gets 3 chroma columns.
  for (int y = 0; y < (h + 1) / 2; ++y)
    for (int x = 0; x < (w + 1) / 2; ++x) {
      // U changes only across, from 100 to 131, and V only down, from 140 to 109, so neither can
      // leave the byte range.
      b->MutableDataU()[y * b->StrideU() + x] = uint8_t(100 + (x & 31));
      b->MutableDataV()[y * b->StrideV() + x] = uint8_t(140 - (y & 31));
    }
  return b;
}

// Interleaves the chroma of the I420 pattern, so both formats carry the same picture.
rtc::scoped_refptr<webrtc::NV12Buffer> pattern_nv12(int w, int h) {
  auto i420 = pattern_i420(w, h);
  auto b = webrtc::NV12Buffer::Create(w, h);
  libyuv::I420ToNV12(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(), i420->StrideV(),
                     b->MutableDataY(), b->StrideY(), b->MutableDataUV(), b->StrideUV(), w, h);
  return b;
}

// A fresh picture each pass: a picture converts only once.
std::shared_ptr<VideoPicture> received(const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& buffer, uint16_t rotation) {
  return VideoPicture::from_frame(std::make_unique<livekit_ffi::VideoFrameBuffer>(buffer), rotation);
}

void BM_StillJpeg(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  auto source = pattern_i420(1280, 720);
  size_t bytes = 0;
  for (auto _ : state) {
    // The last argument chooses the output: false here for JPEG, true in BM_StillRaw for raw
    // pixels. Wrapping the source again belongs to the timed work.
    auto still = make_still_picture(received(source, 0), w, h, false);
    bytes = still->bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  // The size comes from the last pass; every pass encodes the same source at the same size.
  state.counters["jpeg_bytes"] = double(bytes);
}
// The first size shrinks the source by 4 in each direction, and the second equals it, so that run
// shows the cost without any reduction.
BENCHMARK(BM_StillJpeg)->Args({320, 180})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

void BM_StillRaw(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  auto source = pattern_i420(1280, 720);
  for (auto _ : state) {
    auto still = make_still_picture(received(source, 0), w, h, true);
    benchmark::DoNotOptimize(still->bytes->data());
  }
}
BENCHMARK(BM_StillRaw)->Args({320, 180})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// The libyuv share of a JPEG still: scale, then I420 to 32-bit pixels.
void BM_BareLibyuvScaleToArgb(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  auto source = pattern_i420(1280, 720);
  auto scaled = webrtc::I420Buffer::Create(w, h);
  // Both outputs are allocated once and reused, so the loop times the pixel calls alone. Four
  // bytes per pixel make 230400 bytes at 320 x 180; the cast makes the product a size_t from its
  // first factor.
  std::vector<uint8_t> argb(size_t(w) * h * 4);
  for (auto _ : state) {
    libyuv::I420Scale(source->DataY(), source->StrideY(), source->DataU(), source->StrideU(), source->DataV(),
                      source->StrideV(), 1280, 720, scaled->MutableDataY(), scaled->StrideY(), scaled->MutableDataU(),
                      scaled->StrideU(), scaled->MutableDataV(), scaled->StrideV(), w, h, libyuv::kFilterBox);
    // Reads the scaled planes, so it must follow the scale. The w * 4 stride packs the rows
    // without padding, matching the size of argb.
    libyuv::I420ToARGB(scaled->DataY(), scaled->StrideY(), scaled->DataU(), scaled->StrideU(), scaled->DataV(),
                       scaled->StrideV(), argb.data(), w * 4, w, h);
    benchmark::DoNotOptimize(argb.data());
  }
}
BENCHMARK(BM_BareLibyuvScaleToArgb)->Args({320, 180})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

// A received 1920 x 1080 NV12 picture read as upright I420: conversion alone (rotation 0) and
// with a quarter turn (rotation 90).
void BM_ToI420(benchmark::State& state) {
  const auto rotation = uint16_t(state.range(0));
  auto source = pattern_nv12(1920, 1080);
  for (auto _ : state) {
    // The rotation travels with the picture, and to_i420 takes no angle of its own.
    auto picture = received(source, rotation);
    auto converted = to_i420(picture);
    benchmark::DoNotOptimize(converted->data_y());
  }
}
BENCHMARK(BM_ToI420)->Arg(0)->Arg(90)->Arg(180)->Unit(benchmark::kMicrosecond);

void BM_BareLibyuvNv12ToI420Rotate(benchmark::State& state) {
  // The cast works because libyuv's rotation values are the degrees themselves, so the benchmark
  // argument can be used directly.
  const auto rotation = libyuv::RotationMode(state.range(0));
  auto source = pattern_nv12(1920, 1080);
  // A quarter turn swaps the sides, so the target becomes 1080 x 1920. Only 90 is tested because
  // the registered angles are 0, 90 and 180; adding 270 would need the swapped size as well.
  const bool quarter = state.range(0) == 90;
  auto converted = webrtc::I420Buffer::Create(1920, 1080);
  auto turned = webrtc::I420Buffer::Create(quarter ? 1080 : 1920, quarter ? 1920 : 1080);
  for (auto _ : state) {
    // Conversion and rotation are two passes over the pixels, with converted as the intermediate
    // picture. Both targets are allocated outside the loop.
    libyuv::NV12ToI420(source->DataY(), source->StrideY(), source->DataUV(), source->StrideUV(),
                       converted->MutableDataY(), converted->StrideY(), converted->MutableDataU(),
                       converted->StrideU(), converted->MutableDataV(), converted->StrideV(), 1920, 1080);
    // At angle 0 the result stays in converted and the second pass is skipped, so that run times
    // the conversion alone.
    if (state.range(0) != 0)
      libyuv::I420Rotate(converted->DataY(), converted->StrideY(), converted->DataU(), converted->StrideU(),
                         converted->DataV(), converted->StrideV(), turned->MutableDataY(), turned->StrideY(),
                         turned->MutableDataU(), turned->StrideU(), turned->MutableDataV(), turned->StrideV(), 1920,
                         1080, rotation);
    benchmark::DoNotOptimize(turned->DataY());
  }
}
BENCHMARK(BM_BareLibyuvNv12ToI420Rotate)->Arg(0)->Arg(90)->Arg(180)->Unit(benchmark::kMicrosecond);

}  // namespace
