// A program that links only the passing-on functions: libavcodec is not loaded until the first
// of them is called, and then a picture encodes and decodes through them as through the library.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// Linux lists the files mapped into the process here. A substring match finds the library whatever
// its version suffix.
bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(library) != std::string::npos) return true;
  return false;
}

// A 64 x 64 picture whose luma ramps by `shade`.
AVFrame* picture(int shade) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 64;
  frame->height = 64;
  if (av_frame_get_buffer(frame, 0) < 0 || av_frame_make_writable(frame) < 0) return frame;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x + y + shade);
  // The chroma planes are half as wide and high, and 128 is neutral, so the picture is grey. Rows
  // are stepped by linesize, which may exceed the width.
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) frame->data[p][y * frame->linesize[p] + x] = 128;
  return frame;
}

TEST(LibavOnFirstUse, TheLibraryLoadsAtTheFirstCallAndCodesAPictureThroughIt) {
  // Holds only while nothing in this process has called libav yet, so no other test here may run
  // before this one.
  EXPECT_FALSE(mapped("libavcodec.so"));
  EXPECT_FALSE(mapped("libavutil.so"));
  // A libavutil function, yet it brings in libavcodec as well: that is the library opened by name,
  // and libavutil comes with it.
  EXPECT_EQ(av_image_check_size(64, 64, 0, nullptr), 0);
  EXPECT_TRUE(mapped("libavcodec.so"));
  EXPECT_TRUE(mapped("libavutil.so"));

  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(encoder, nullptr);
  AVCodecContext* encoding = avcodec_alloc_context3(encoder);
  encoding->width = 64;
  encoding->height = 64;
  encoding->pix_fmt = AV_PIX_FMT_YUV420P;
  encoding->time_base = {1, 30};
  AVDictionary* options = nullptr;
  ASSERT_EQ(av_dict_set(&options, "tune", "zerolatency", 0), 0);
  ASSERT_EQ(avcodec_open2(encoding, encoder, &options), 0);
  av_dict_free(&options);
  EXPECT_EQ(options, nullptr);

  AVFrame* frame = picture(3);
  frame->pts = 0;
  ASSERT_EQ(avcodec_send_frame(encoding, frame), 0);
  // A null frame ends the stream, so the encoder gives out what it holds without waiting for more
  // pictures.
  ASSERT_EQ(avcodec_send_frame(encoding, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  ASSERT_EQ(avcodec_receive_packet(encoding, packet), 0);
  EXPECT_GT(packet->size, 0);

  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(decoder, nullptr);
  AVCodecContext* decoding = avcodec_alloc_context3(decoder);
  ASSERT_EQ(avcodec_open2(decoding, decoder, nullptr), 0);
  decoding->pix_fmt = AV_PIX_FMT_YUV420P;  // as the decoder's own buffer callback has it
  // 61 is an odd size, so the decoder has to round it up; the result comes back through the
  // pointers.
  int width = 61, height = 61;
  avcodec_align_dimensions(decoding, &width, &height);
  EXPECT_GE(width, 61);
  ASSERT_EQ(avcodec_send_packet(decoding, packet), 0);
  // An empty send ends the input here too, so the decoder releases its one picture.
  ASSERT_EQ(avcodec_send_packet(decoding, nullptr), 0);
  AVFrame* decoded = av_frame_alloc();
  ASSERT_EQ(avcodec_receive_frame(decoding, decoded), 0);
  EXPECT_EQ(decoded->width, 64);
  // The coding is lossy, hence the tolerance. The source pixel is 20 + 10 + 3 = 33, so 27 to 39
  // passes.
  EXPECT_NEAR(decoded->data[0][10 * decoded->linesize[0] + 20], frame->data[0][10 * frame->linesize[0] + 20], 6);

  char text[64];
  // The fallback used when the library is missing returns -1, so 0 shows that the library itself
  // answered.
  EXPECT_EQ(av_strerror(AVERROR(EAGAIN), text, sizeof text), 0);
  EXPECT_STRNE(text, "");

  av_frame_unref(decoded);
  av_frame_free(&decoded);
  av_frame_free(&frame);
  EXPECT_EQ(frame, nullptr);
  av_packet_unref(packet);
  av_packet_free(&packet);
  avcodec_free_context(&decoding);
  avcodec_free_context(&encoding);
  EXPECT_EQ(encoding, nullptr);
}

// tg_owt's decoder hands its own buffers to libavcodec with an opaque pointer that it reads back.
TEST(LibavOnFirstUse, ABufferKeepsItsOpaquePointer) {
  static uint8_t bytes[16];
  // Static because the callback must convert to a plain function pointer, which rules out
  // captures.
  static int freed = 0;
  AVBufferRef* buffer = av_buffer_create(bytes, sizeof bytes, [](void*, uint8_t*) { ++freed; }, &freed, 0);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(av_buffer_get_opaque(buffer), &freed);
  AVFrame* frame = av_frame_alloc();
  // The frame takes over the only reference, so unreferencing the frame releases the buffer and
  // runs the callback exactly once.
  frame->buf[0] = buffer;
  av_frame_unref(frame);
  EXPECT_EQ(freed, 1);
  av_frame_free(&frame);
}

}  // namespace
