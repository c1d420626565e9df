// Pictures and a decoder for the encoder tests: a moving pattern in I420, and libavcodec's own
// decoders to read access units back.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace zorv_win_encoder::testing {

// Makes synthetic I420 pictures, decodes access units with libavcodec and measures how far a
// decoded plane is from its source. A test encodes a moving_pattern picture, feeds the resulting
// bytes to a Decoder and passes the planes it gets back to psnr. Flush comes after the last decode
// call, to bring out pictures still held.
struct I420 {
  uint32_t width, height;
  std::vector<uint8_t> y, u, v;
  // Planes start zeroed. 320 x 240 gives 76'800 luma and 19'200 bytes per chroma plane; odd sizes
  // round down. v takes its size from u, which is declared and so built before it.
  I420(uint32_t w, uint32_t h) : width(w), height(h), y(size_t{w} * h), u(size_t{w / 2} * (h / 2)), v(u.size()) {}
};

// A smooth pattern with a bright block that moves with n.
inline I420 moving_pattern(uint32_t w, uint32_t h, uint32_t n) {
  I420 p(w, h);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) p.y[size_t{r} * w + c] = static_cast<uint8_t>(40 + (c * 120 / w) + (r * 60 / h));
  // The width must be above 64, or the remainder has no valid divisor. At width 320, picture 99
  // puts the block at 792 % 256 = 24. The block never crosses the right edge, so just the rows
  // need clipping. The background peaks below 220, so 230 stands out.
  const uint32_t bx = (n * 8) % (w - 64), by = h / 3;
  for (uint32_t r = by; r < by + 48 && r < h; ++r)
    for (uint32_t c = bx; c < bx + 64; ++c) p.y[size_t{r} * w + c] = 230;
  // Chroma does not depend on n, so luma alone changes between pictures.
  for (size_t i = 0; i < p.u.size(); ++i) {
    p.u[i] = static_cast<uint8_t>(100 + (i % 40));
    p.v[i] = static_cast<uint8_t>(150 - (i % 30));
  }
  return p;
}

// Plane a is packed at w bytes a row, while b has its own stride. Equal planes return 99 in place
// of a division by zero.
inline double psnr(std::span<const uint8_t> a, const uint8_t* b, uint32_t w, uint32_t h, int stride_b) {
  double sum = 0;
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) {
      const double d = double{a[size_t{r} * w + c]} - double{b[size_t{r} * stride_b + c]};
      sum += d * d;
    }
  const double mse = sum / (double{w} * h);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class Decoder {
 public:
  explicit Decoder(bool hevc) {
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    // Must be set before avcodec_open2. One thread and low delay keep the decoder from holding
    // pictures back.
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  // Each decoded picture goes to `on_picture(frame)`. False when the decoder refused the data.
  template <class F>
  bool decode(std::span<const uint8_t> au, F&& on_picture) {
    // Releases the previous buffer first, since av_new_packet would overwrite the pointer and leak
    // it. It also adds the padding libavcodec requires behind the data.
    av_packet_unref(packet_);
    if (av_new_packet(packet_, static_cast<int>(au.size())) < 0) return false;
    std::copy(au.begin(), au.end(), packet_->data);
    // One packet may yield no picture or several, hence the loop. frame_ is reused, so on_picture
    // must copy what it wants to keep.
    if (avcodec_send_packet(context_, packet_) < 0) return false;
    while (avcodec_receive_frame(context_, frame_) == 0) on_picture(*frame_);
    return true;
  }
  template <class F>
  void flush(F&& on_picture) {
    // A null packet starts draining, after which this decoder takes no more data.
    avcodec_send_packet(context_, nullptr);
    while (avcodec_receive_frame(context_, frame_) == 0) on_picture(*frame_);
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace zorv_win_encoder::testing
