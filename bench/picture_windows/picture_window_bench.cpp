// What one turn of a picture window's frame task costs for a 1080p frame in a 1280 x 720 window
// (crop, scale, conversion to 32-bit pixels, the controls drawn over), against libyuv's bare
// scale of the same frame to the same size, which is the floor of that work.
#include <benchmark/benchmark.h>

#include <libyuv/scale.h>

#include <vector>

#include "../../src/pictures/tests/quadrant_picture.h"
#include "pictures/compose_canvas.h"

namespace {

using namespace zorv_lib::pictures;

std::shared_ptr<zorv_call::VideoPicture> full_hd() {
  return zorv_call::VideoPicture::preview_frame(test::quadrant_picture(1920, 1080));
}

// state.range(0): the zoom; range(1): 1 when the controls show.
void BM_FrameTaskDrawing(benchmark::State& state) {
  auto frame = full_hd();
  const PictureView view{double(state.range(0)), 0.5, 0.5};
  const CanvasMarks marks{state.range(1) == 1, false, uint8_t(PictureControl::Close)};
  for (auto _ : state) {
    auto canvas = compose_canvas(frame, 1280, 720, view, marks, 1);
    benchmark::DoNotOptimize(canvas.bytes.data());
  }
}
BENCHMARK(BM_FrameTaskDrawing)
    ->ArgNames({"zoom", "controls"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_BareLibyuvScale(benchmark::State& state) {
  auto frame = test::quadrant_picture(1920, 1080);
  std::vector<uint8_t> y(1280 * 720), u(640 * 360), v(640 * 360);
  for (auto _ : state) {
    libyuv::I420Scale(frame->data_y(), int(frame->stride_y()), frame->data_u(), int(frame->stride_u()),
                      frame->data_v(), int(frame->stride_v()), 1920, 1080, y.data(), 1280, u.data(), 640, v.data(),
                      640, 1280, 720, libyuv::kFilterBox);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_BareLibyuvScale)->Unit(benchmark::kMicrosecond);

}  // namespace
