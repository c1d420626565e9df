// A screen picture's way through the share: BGRA in memory (as a capture gives it), converted
// to I420, previewed every 100 ms, converted to NV12 and encoded by x264 (ultrafast preset,
// zerolatency tune) under the share's rate control, the access unit handed to the video source.
// Per-picture time and the pictures a second one thread sustains.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <api/video/i420_buffer.h>
#include <livekit_ffi/pre_encoded_frames.h>

#include <cstring>

#include "gpu_share/x11_card_capture.h"
#include "video/share_picture_sink.h"
#include "video/share_test_pictures.h"

// Last: its macros (None, Bool, Status) would clash with the library headers above.
#include <X11/Xlib.h>

namespace {

using namespace zorv_call::video;

// Takes the access units where the pass-through encoder would, and drops them.
class DroppingMaker final : public livekit_ffi::PreEncodedBufferMaker {
 public:
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> make(livekit_ffi::PreEncodedFrameArgs args, uint64_t*) override {
    bytes += args.data->size();
    return webrtc::I420Buffer::Create(2, 2);
  }
  bool is_pre_encoded(const webrtc::VideoFrameBuffer&) const override { return false; }
  uint64_t bytes = 0;
};

void BM_CaptureConvertEncode(benchmark::State& state) {
  const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
  setenv("ZORV_ENCODER", "software", 1);
  setenv("ZORV_ENCODER_QUALITY", "0", 1);  // x264's ultrafast preset; low latency gives zerolatency
  setenv("ZORV_ENCODED_PACING", "off", 1);
  auto maker = std::make_shared<DroppingMaker>();
  livekit_ffi::set_pre_encoded_buffer_maker(maker);

  auto box = std::make_shared<ReportBox>();
  auto slot = std::make_shared<SourceSlot>();
  slot->put(livekit_ffi::new_video_track_source({w, h}, false));
  auto [preview_tx, preview_rx] = zorv_rt::watch::channel<std::shared_ptr<VideoPicture>>(nullptr);
  PictureSink sink({make_flag(true), make_flag(false), make_flag(false), make_flag(false), slot,
                    std::make_shared<ReportSender>(box), std::move(preview_tx)},
                   {static_cast<uint64_t>(state.range(2)), 0, 30, true, false, false});
  std::vector<uint8_t> base;
  draw_base_picture(base, w, h);
  std::vector<uint8_t> picture = base;
  uint32_t n = 0;
  for (auto _ : state) {
    // A moving block and a changing clock, as a screen with a little motion.
    std::memcpy(picture.data(), base.data(), base.size());
    const uint32_t left = (n * 6) % (w - 80);
    for (uint32_t y = h / 3; y < h / 3 + 60; ++y) std::memset(&picture[(size_t{y} * w + left) * 4], 230, 80 * 4);
    draw_binary_clock(picture.data(), picture.size(), w, h, n * 33);
    ++n;
    sink.deliver(MemoryPicture{w * 4, w, h, picture.data()});
  }
  auto* encoder = sink.encoder();
  state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["held_back"] = encoder ? encoder->statistics().held_back : 0;
  state.counters["kbit_per_picture"] = static_cast<double>(maker->bytes) * 8 / 1000 / std::max<double>(n, 1);
  livekit_ffi::set_pre_encoded_buffer_maker(nullptr);
}

BENCHMARK(BM_CaptureConvertEncode)
    ->Args({1920, 1080, 8'000'000})
    ->Args({2560, 1440, 12'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// The card path on the X display (the root window of a 1920 x 1080 Xvfb under
// scripts/with-display): a shared-memory read into a card texture, the conversion into the
// encoder's NV12 texture, and x264.
void BM_CardCaptureConvertEncode(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    state.SkipWithError("no X display");
    return;
  }
  setenv("ZORV_ENCODER", "software", 1);
  setenv("ZORV_ENCODER_QUALITY", "0", 1);
  auto device = zorv_win_encoder::CardDevice::create().value();
  auto capture = zorv_call::gpu_share::X11CardCapture::open(device, zorv_call::gpu_share::CaptureMode::FirstDisplay, 0);
  if (!capture) {
    state.SkipWithError(capture.error().text().c_str());
    XCloseDisplay(display);
    return;
  }
  zorv_win_encoder::CardShare share(device);
  struct NullSink : zorv_win_encoder::EncodedFrameSink {
    std::optional<uint64_t> take_rate_control() override { return std::nullopt; }
    bool take_key_frame_request() override { return false; }
    void on_encoded_frame(uint32_t, uint32_t, const zorv_win_encoder::EncodedFrame&) override {}
  } sink;
  std::unique_ptr<zorv_win_encoder::ScreenEncoder> encoder;
  const Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  std::vector<uint8_t> look;
  uint32_t n = 0, pictures = 0;
  for (auto _ : state) {
    // Something new on the screen: a moving block.
    XSetForeground(display, gc, 0x102030 + n * 0x010203);
    XFillRectangle(display, root, gc, static_cast<int>((n * 6) % 1800), 360, 80, 60);
    XSync(display, False);
    ++n;
    auto frame = (*capture)->next_frame();
    if (!frame || !*frame) continue;
    const auto& f = **frame;
    if (!encoder) encoder = zorv_win_encoder::ScreenEncoder::create(f.width, f.height, 30, 8'000'000, false, true);
    if (!encoder) {
      state.SkipWithError("no encoder");
      break;
    }
    auto texture = share.encoder_texture(f, f.width & ~1u, f.height & ~1u).value();
    look.assign(size_t{f.width / 8} * (f.height / 8), static_cast<uint8_t>(n));
    encoder->encode(zorv_win_encoder::CardPicture{texture->width(), texture->height(), texture->data(),
                                                  texture->stride(), texture->length(), look.data(), look.size(),
                                                  f.width / 8, f.height / 8},
                    sink, n);
    ++pictures;
  }
  state.counters["pictures_per_s"] = benchmark::Counter(pictures, benchmark::Counter::kIsRate);
  state.counters["held_back"] = encoder ? encoder->statistics().held_back : 0;
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

BENCHMARK(BM_CardCaptureConvertEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
